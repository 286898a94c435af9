// Entry checks of the C++ API. Each throws InvalidInput or ResourceError with a
// message that names the value, its place and the rule it breaks; messages
// count subjects and dimensions from 1 and classes from 0, as the trace does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exlatent/exlatent.hpp"

namespace exlatent::api {

// The counts of a fit, in 64-bit sizes.
struct ProblemSize {
  std::size_t n_subj;
  std::size_t n_class;
  std::size_t n_dim;
  std::uint64_t n_pattern;      // K^J
  std::uint64_t table_entries;  // N * K^J
  bool constrained;             // sign codes given

  std::size_t n_cells() const { return n_dim * n_class; }
};

// A double as the messages print it ("%g": -0.5, nan, inf).
std::string format_real(double v);

void check_observations(const Observations& data);
void check_class_count(std::size_t n_classes);
void check_sign_codes(const std::optional<std::vector<int>>& codes, std::size_t n_cells);
// Shapes and values of a parameter set for n_dims dimensions; `constrained`
// adds the constrained mode's delta != 0.
void check_params(const Params& p, std::size_t n_dims, bool constrained);

// Every check of a fit, before anything runs.
ProblemSize check_fit_inputs(const Observations& data, const Params& start,
                             const FitOptions& options);

}  // namespace exlatent::api
