// The arithmetic of the maximisation step that every way of computing a fit
// shares once its per-subject values are known: sums over subjects in
// subject order, the weight and delta updates, and the lines of every cell
// update. Where the per-subject values come from is the caller's.
#pragma once

#include <cstddef>

#include "steps/trace.hpp"

namespace exlatent::steps {

// out[i] := the entries v[s*series + i], s = 0 .. n_subj-1, added from 0 in
// subject order, for every series i. Each series is its own chain of
// dependent additions; walking them side by side lets them overlap.
inline void subject_order_sums(const double* v, std::size_t series, std::size_t n_subj,
                               double* out) {
  for (std::size_t i = 0; i < series; ++i) out[i] = 0;
  for (std::size_t s = 0; s < n_subj; ++s) {
    const double* row = v + s * series;
    for (std::size_t i = 0; i < series; ++i) out[i] = out[i] + row[i];
  }
}

// The weight update: pi_diag[k] := diagonal_total(k) / table_total, where
// diagonal_total(k) is the sum over subjects of diagonal pattern k's entry
// and table_total the sum of the whole table in storage order; one line per
// weight. Returns the sum of the new weights (written as a line of its own in
// constrained mode), which the delta update needs.
template <class DiagonalTotal>
double update_weights(DiagonalTotal&& diagonal_total, double table_total, double* pi_diag,
                      std::size_t n_class, bool constrained, Trace& trace) {
  for (std::size_t k = 0; k < n_class; ++k) {
    pi_diag[k] = diagonal_total(k) / table_total;
    trace.weight(static_cast<int>(k), pi_diag[k]);
  }
  double sum = 0;
  for (std::size_t k = 0; k < n_class; ++k) sum = sum + pi_diag[k];
  if (constrained) trace.weight_total(sum);
  return sum;
}

// The delta update: what the diagonal weights leave, shared evenly by the
// K^J - K other patterns.
inline void update_delta(double weight_sum, std::size_t n_pattern, std::size_t n_class,
                         double* delta, bool constrained, Trace& trace) {
  *delta = (1 - weight_sum) / static_cast<double>(n_pattern - n_class);
  if (constrained) trace.delta(*delta);
}

// The lines of one cell's mean or variance update (the detailed trace only):
// every subject's numerator and denominator, then their totals and the new
// value. Subject s's values are numerators[s * stride] and
// denominators[s * stride]; `cell` is j * n_class + k for dimension j (from
// 0) and class k.
inline void trace_cell_update(Trace& trace, std::size_t cell, std::size_t n_class,
                              const double* numerators, const double* denominators,
                              std::size_t stride, std::size_t n_subj, double numerator_total,
                              double denominator_total, double value) {
  if (!trace.enabled()) return;
  const int j = static_cast<int>(cell / n_class) + 1;
  const int k = static_cast<int>(cell % n_class);
  for (std::size_t s = 0; s < n_subj; ++s)
    trace.subject_cell(j, k, static_cast<int>(s + 1), numerators[s * stride],
                       denominators[s * stride]);
  trace.cell(j, k, numerator_total, denominator_total, value);
}

}  // namespace exlatent::steps
