// The seventeen arguments of a driver call, as the host passed them, and the
// counts derived from them once at entry.
#pragma once

#include <cstddef>

#include "exlatent/order.hpp"
#include "steps/problem.hpp"

namespace exlatent::reference {

struct FitArgs {
  const int* n_subj;
  const int* n_class;
  const int* n_dim;
  const int* start_level;
  int* pattern;
  double* ez;
  double* pi_diag;
  double* delta;
  const double* x;
  double* mu;
  double* sigma2;
  double* loglik;
  const double* tol;
  const int* constrain;
  const int* sign_code;
  const int* max_iter;
  int* converged;
};

using exlatent::Order;

// The counts as the building blocks take them (int), read once per call.
struct FitShape {
  int n_subj;
  int n_class;
  int n_dim;
  int n_pattern;
  bool constrained;  // read once per call: constrain >= 1

  int n_cells() const { return n_dim * n_class; }
  // The same counts in the shape every layer shares.
  steps::Shape shape() const {
    return {static_cast<std::size_t>(n_subj), static_cast<std::size_t>(n_class),
            static_cast<std::size_t>(n_dim), static_cast<std::size_t>(n_pattern)};
  }
  std::ptrdiff_t table_size() const { return static_cast<std::ptrdiff_t>(n_subj) * n_pattern; }
  std::ptrdiff_t row_offset(int s) const { return static_cast<std::ptrdiff_t>(s - 1) * n_pattern; }
};

}  // namespace exlatent::reference
