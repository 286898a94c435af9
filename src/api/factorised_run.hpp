// Fits and evaluations of the API on the factorised engine: the conversions
// between the API's types and the engine's, and one whole run per start.
#pragma once

#include <cstddef>
#include <vector>

#include "api/checks.hpp"
#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"

namespace exlatent::detail {

factorised::Problem factorised_problem(const Observations& data, std::size_t n_class);

// The engine's parameters: the mass (Params::mass()) and background weights.
factorised::Parameters factorised_parameters(const Params& p);

// The API's parameters, with delta derived from the mass.
Params api_params(const factorised::Parameters& p, std::size_t n_class, std::size_t n_dim);

// The background weights a product fit starts from when the start gives
// none: each class's share of the cells, each cell counted by its posterior
// class under `start` with the exchangeable background (uniform weights
// where that cannot be computed). In a shared fit, the same weights on every
// process from the whole table, summed in its subject order.
std::vector<double> background_from_data(const factorised::Problem& problem, const factorised::Parameters& start,
                                         unsigned threads, Reduction* shared = nullptr);

// One start of a factorised fit: everything of the result but the model
// counts and the start reports. A breakdown (a subject whose likelihood or
// posteriors are not finite, or parameters that are not usable) ends it as in
// exact mode.
FitResult run_factorised_start(const ProblemSize& size, const Observations& data, const Params& start,
                               const FitOptions& options, unsigned threads, int start_index);

// posterior() (with_rows) and evaluate() on the factorised engine.
Evaluation factorised_evaluation(const ProblemSize& size, const Observations& data, const Params& params,
                                 const EvaluationOptions& options, bool with_rows, unsigned threads);

}  // namespace exlatent::detail
