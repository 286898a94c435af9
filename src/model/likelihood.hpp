// The two parts of a subject's likelihood:
//   subject likelihood = diagonal part + delta * pattern sum.
#pragma once

#include "model/density.hpp"
#include "model/pattern.hpp"

namespace exlatent::model {

// Sum over classes k of density(diagonal k) * (pi_diag[k] - delta). The
// weight difference is formed first; the product is not split into
// pi_diag[k] * d - delta * d.
inline double diagonal_part(const ModelView& m, int subj, const double* pi_diag, double delta) {
  double sum = 0.0;
  for (int k = 0; k < m.n_class; ++k) {
    const double w = pi_diag[k] - delta;
    const double density = diagonal_density(m, subj, k);
    sum = density * w + sum;
  }
  return sum;
}

// Unweighted nested sum of the densities of every completion of
// pattern[0..level-2]; from level 1, of all K^J patterns.
inline double pattern_sum(const ModelView& m, int subj, int level, int* pattern) {
  auto leaf = [&] { return pattern_density(m, subj, m.n_dim, pattern); };
  return nested_pattern_sum(m.n_class, m.n_dim, level, pattern, HeldClass{}, leaf);
}

inline double subject_likelihood(double diagonal, double delta, double pattern_sum) {
  return diagonal + delta * pattern_sum;
}

}  // namespace exlatent::model
