// The one place where the API's choice of numerics becomes an
// implementation of the numerics contract; everything else speaks the
// contract.
#pragma once

#include "exlatent/exlatent.hpp"
#include "numerics/contract.hpp"

namespace exlatent::detail {

const numerics::Numerics& implementation(Numerics numerics);

}  // namespace exlatent::detail
