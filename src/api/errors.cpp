// The key functions of the API's exception classes: their type information is
// emitted here once, so a catch in an application matches what the shared
// library throws.
#include "exlatent/exlatent.hpp"

namespace exlatent {

InvalidInput::~InvalidInput() = default;
ResourceError::~ResourceError() = default;

}  // namespace exlatent
