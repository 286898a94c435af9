// The exact engine as an implementation of the numerics contract.
#pragma once

#include "numerics/contract.hpp"

namespace exlatent::exact {

const numerics::Numerics& numerics();

}  // namespace exlatent::exact
