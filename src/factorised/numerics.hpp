// The factorised engine as an implementation of the numerics contract, and
// the conversions between the API's parameters and the engine's.
#pragma once

#include <cstddef>

#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"
#include "numerics/contract.hpp"

namespace exlatent::factorised {

const numerics::Numerics& numerics();

Problem problem_of(const numerics::Problem& problem);
Problem problem_of(const Observations& data, std::size_t n_class);

// The engine's parameters: the mass (Params::mass()) and background weights.
Parameters parameters_of(const Params& p);

// The API's parameters, with delta derived from the mass.
Params params_of(const Parameters& p, std::size_t n_class, std::size_t n_dim);

}  // namespace exlatent::factorised
