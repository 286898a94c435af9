// The three things every layer of a fit passes around: the problem's shape,
// where the parameters being fitted live, and what a run leaves.
#pragma once

#include <cstddef>

#include "model/pattern.hpp"

namespace exlatent::steps {

// Counts in 64-bit sizes. The exported drivers check theirs against their
// 32-bit limits before they make one.
struct Shape {
  std::size_t n_subj = 0;     // N >= 1
  std::size_t n_class = 0;    // K >= 2
  std::size_t n_dim = 0;      // J >= 2
  std::size_t n_pattern = 0;  // K^J, the row length of the posterior table

  std::size_t n_cells() const { return n_dim * n_class; }
  std::size_t table_entries() const { return n_subj * n_pattern; }
  // Pattern index of diagonal k is k * diagonal_step().
  std::size_t diagonal_step() const { return model::diagonal_step(n_pattern, n_class); }
};

// The parameters a fit computes with, in place: K weights pi_diag, delta,
// and the J x K means and variances (row-major, one row per dimension).
struct ParamsView {
  double* pi_diag = nullptr;
  double* delta = nullptr;
  double* mu = nullptr;
  double* sigma2 = nullptr;
};

// What a run of the step sequence leaves besides the fitted parameters.
struct Outcome {
  double loglik = 0.0;   // the total log-likelihood of the last likelihood pass
  int iterations = 0;    // iterations run
  int converged = 0;     // 1: |change| < tol before max_iter and a finite loglik
  bool stopped = false;  // the pass observer ended the fit
  // Whether a final posterior table exists (an iteration ran, or the
  // maximisation-first order started from one).
  bool has_table = false;
};

}  // namespace exlatent::steps
