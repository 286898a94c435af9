/*
 * Reduces a subject's row of pattern posteriors to the most probable pattern, its posterior and
 * the posteriors of the equal-class patterns, touching only that subject's slots.
 */
#include "numerics/summaries.hpp"

#include "model/pattern.hpp"

namespace exlatent::numerics {

SummaryBuilder::SummaryBuilder(std::size_t n_subj, std::size_t n_class, std::size_t n_dim,
                               std::uint64_t n_pattern)
    : n_class_(n_class), n_dim_(n_dim), n_pattern_(n_pattern) {
  diagonal_step_ = model::diagonal_step(n_pattern_, n_class);
  out_.best_pattern.assign(n_subj * n_dim, 0);
  out_.best_posterior.assign(n_subj, 0.0);
  out_.diagonal_posterior.assign(n_subj * n_class, 0.0);
}

void SummaryBuilder::add_row(std::size_t s, const double* row) {
  // The strict comparison below keeps the lowest index on a tie.
  std::uint64_t best = 0;
  for (std::uint64_t q = 1; q < n_pattern_; ++q)
    if (row[q] > row[best]) best = q;
  // The classes of the pattern: the last dimension is the least significant digit.
  std::uint64_t rest = best;
  // With 3 classes and 2 dimensions, index 5 gives 5 % 3 = 2 for j = 1, then 1 for j = 0.
  for (std::size_t j = n_dim_; j-- > 0;) {
    out_.best_pattern[s * n_dim_ + j] = static_cast<std::uint16_t>(rest % n_class_);
    rest /= n_class_;
  }
  out_.best_posterior[s] = row[best];
  for (std::size_t k = 0; k < n_class_; ++k)
    out_.diagonal_posterior[s * n_class_ + k] = row[k * diagonal_step_];
}

}  // namespace exlatent::numerics
