// The rules of the model that every fit obeys, whatever calls it: a start's
// prior sums to 1, and every dimension's values have a variance a double can
// hold. fit() applies both (default_start() the second, to its sample); the
// public faces (prior_mass, column_spread_fault) let a host say the same in
// its own terms first.
#pragma once

#include <cstddef>

#include "exlatent/exlatent.hpp"

namespace exlatent::detail {

// InvalidInput naming the fields when the prior of `start` (its diagonal
// weights and the non-diagonal mass as `numerics` reads it) is further than
// prior_mass_tolerance from 1.
void check_prior_mass(const Params& start, std::size_t n_dims, Numerics numerics);

// InvalidInput naming the dimension when its observed values are too far
// apart for their variance to be a double.
void check_column_spread(const Observations& data);
// That refusal, for dimension `dimension` (0-based) with values up to
// `largest` in magnitude.
[[noreturn]] void refuse_column_spread(std::size_t dimension, double largest);

}  // namespace exlatent::detail
