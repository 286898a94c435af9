#include "reference/validate.hpp"

#include <cmath>
#include <cstddef>

#include "exlatent.h"
#include "model/pattern.hpp"

namespace exlatent::reference {

namespace {

constexpr double kLimit = 2147483648.0;  // 2^31: positions are 32-bit signed

bool all_finite(const double* v, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

int check_fit_arguments(const FitArgs& a, Order order) {
  const int n_subj = *a.n_subj, n_class = *a.n_class, n_dim = *a.n_dim;
  // The delta update divides by K^J - K, which is 0 below two classes or two
  // dimensions.
  if (n_subj < 1 || n_class < 2 || n_dim < 2) return EXLATENT_REJECT_COUNTS;
  if (*a.start_level != 1) return EXLATENT_REJECT_START_LEVEL;

  const double n_pattern = model::pattern_count_real(n_class, n_dim);
  if (n_pattern >= kLimit || static_cast<double>(n_subj) * n_pattern >= kLimit ||
      static_cast<double>(n_subj) * n_dim >= kLimit ||
      static_cast<double>(n_dim) * n_class >= kLimit)
    return EXLATENT_REJECT_SIZE;

  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(n_dim) * n_class;
  for (std::ptrdiff_t i = 0; i < cells; ++i)
    if (!(std::isfinite(a.sigma2[i]) && a.sigma2[i] > 0.0)) return EXLATENT_REJECT_VARIANCE;
  if (!all_finite(a.x, static_cast<std::ptrdiff_t>(n_subj) * n_dim))
    return EXLATENT_REJECT_OBSERVATION;
  // The constrained diagonal correction divides by delta.
  if (*a.constrain >= 1 && *a.delta == 0.0) return EXLATENT_REJECT_DELTA;

  if (order == Order::MaximisationFirst) {
    // The first weight update divides by the sum of the host's table, taken
    // in storage order as the update takes it.
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(n_subj) * static_cast<int>(n_pattern);
    double total = 0.0;
    for (std::ptrdiff_t i = 0; i < size; ++i) {
      if (!std::isfinite(a.ez[i])) return EXLATENT_REJECT_START_TABLE;
      total = total + a.ez[i];
    }
    if (total == 0.0) return EXLATENT_REJECT_START_TABLE;
  }
  return 0;
}

}  // namespace exlatent::reference
