// The three per-subject sums from which the maximisation step re-estimates
// the mean and variance of one (dimension, class) cell.
#pragma once

#include <cstddef>

#include "model/density.hpp"
#include "model/pattern.hpp"

namespace exlatent::em {

enum class CellSum { MeanNumerator, MeanDenominator, VarianceNumerator };

// Nested sum, over the patterns visited from `level` whose entry dim-1 is
// cls, of the posterior times the leaf's own factor. Every leaf forms its
// own product: the observation is not taken out of the sum.
inline double cell_sum(CellSum kind, const model::ModelView& m, int subj, int level, int dim,
                       int cls, int* pattern, const double* ez) {
  const int n_pattern = model::pattern_count(m.n_class, m.n_dim);
  const double* row = ez + static_cast<std::ptrdiff_t>(subj - 1) * n_pattern;
  auto leaf = [&] {
    const double e = row[model::pattern_index(m.n_class, m.n_dim, pattern)];
    if (kind == CellSum::MeanDenominator) return e;
    const double xv = m.row_of(subj)[dim - 1];
    if (kind == CellSum::MeanNumerator) return e * xv;
    const double mean = m.mu[m.cell(dim, cls)];
    return (e * (xv - mean)) * (xv - mean);
  };
  return model::nested_pattern_sum(m.n_class, m.n_dim, level, pattern,
                                   model::HeldClass{dim, cls}, leaf);
}

}  // namespace exlatent::em
