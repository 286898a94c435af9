// The expectation step for one subject: its row of the posterior table.
#pragma once

#include <cstddef>

#include "em/own_pattern.hpp"
#include "model/likelihood.hpp"

namespace exlatent::em {

// Writes ez[(subj-1)*K^J + index(P)] = (delta * d(P)) / (delta * S + D) for
// every pattern P visited from `level`, d(P) the density of pattern P, D the
// subject's diagonal part and S its pattern sum (model/likelihood.hpp). D
// and S do not depend on the pattern
// being visited, so they are formed once per call rather than at every leaf;
// the values written are the same.
inline void posterior_row(const model::ModelView& m, int subj, int level, int* pattern,
                          double* ez, const double* pi_diag, double delta) {
  const int n_pattern = model::pattern_count(m.n_class, m.n_dim);
  const double diagonal = model::diagonal_part(m, subj, pi_diag, delta);
  OwnPattern own(m.n_dim);
  const double sum = model::pattern_sum(m, subj, 1, own.data());
  double* row = ez + static_cast<std::ptrdiff_t>(subj - 1) * n_pattern;
  auto leaf = [&] {
    const double d = model::pattern_density(m, subj, m.n_dim, pattern);
    const int index = model::pattern_index(m.n_class, m.n_dim, pattern);
    row[index] = (delta * d) / (delta * sum + diagonal);
    return 0.0;
  };
  model::nested_pattern_sum(m.n_class, m.n_dim, level, pattern, model::HeldClass{}, leaf);
}

}  // namespace exlatent::em
