// The reference steps as an implementation of the numerics contract: every
// step composed literally from the building blocks, on the calling thread,
// with the posterior table always in memory (the caller's, or its own).
// Sizes are the building blocks' int.
#pragma once

#include "numerics/contract.hpp"

namespace exlatent::reference {

const numerics::Numerics& numerics();

}  // namespace exlatent::reference
