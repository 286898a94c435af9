// The library version, passed in by the build.
#include "exlatent/exlatent.hpp"

namespace exlatent {

std::string version() { return EXLATENT_VERSION_STRING; }

}  // namespace exlatent
