// Entry checks of the C++ API. Each throws InvalidInput or ResourceError with a
// message that names the value, its place and the rule it breaks; messages
// count subjects and dimensions from 1 and classes from 0, as the trace does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "exlatent/exlatent.hpp"
#include "numerics/contract.hpp"
#include "numerics/words.hpp"
#include "steps/problem.hpp"

namespace exlatent::detail {

// The checked shape of a fit, and its mode.
struct ProblemSize : steps::Shape {
  bool constrained = false;  // sign codes given
};

// A size in bytes as the messages print it: "3.2 GiB", "12 GiB", "1.53e+06 GiB".
std::string gib(double bytes);

using numerics::format_real;  // a double as the messages print it

// The place of a fault of `field` as a whole, or of a combination with `other`.
inline InputPlace field_place(std::string field, std::string other = {}) {
  InputPlace place;
  place.field = std::move(field);
  place.other_field = std::move(other);
  return place;
}

// NaN cells are refused unless `missing_allowed` (factorised numerics).
void check_observations(const Observations& data, bool missing_allowed = false);
void check_class_count(std::size_t n_classes);
void check_sign_codes(const std::optional<std::vector<int>>& codes, std::size_t n_cells);
// Shapes and values of a parameter set for n_dims dimensions; `constrained`
// adds the constrained mode's delta != 0 (for numerics that hold the mass: a
// mass that is not 0, since delta itself may underflow there).
void check_params(const Params& p, std::size_t n_dims, bool constrained, bool holds_mass = false);

// The shape of N subjects x J dimensions with K classes for `numerics`: K^J
// counted where it enumerates patterns (ResourceError where K^J or the
// table's positions overflow 64 bits), else only where a table of it could
// be indexed (0 otherwise).
ProblemSize checked_size(std::size_t n_subj, std::size_t n_class, std::size_t n_dim, bool constrained,
                         const numerics::Numerics& numerics);

// The factorised engine's own refusals (std::invalid_argument), as
// InvalidInput with the engine's message.
template <class F>
decltype(auto) engine_refusals(F&& run) {
  try {
    return run();
  } catch (const InvalidInput&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw InvalidInput(e.what());
  }
}

// Every check of a fit, before anything runs.
ProblemSize check_fit_inputs(const Observations& data, const Params& start,
                             const FitOptions& options);

// Every check of posterior() (with_rows) or evaluate(), before anything runs.
// Only the posterior rows of the constrained mode divide by delta.
ProblemSize check_evaluation_inputs(const Observations& data, const Params& params,
                                    const EvaluationOptions& options, bool with_rows);

}  // namespace exlatent::detail
