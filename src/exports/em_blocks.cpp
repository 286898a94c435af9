// Exported shims of the expectation and maximisation kernels.
#include "exlatent.h"

#include "exports/guards.hpp"
#include "em/posterior.hpp"
#include "em/sums.hpp"

using exlatent::below_one;
using exlatent::counts_unusable;
using exlatent::kRejected;
using exlatent::em::CellSum;
using exlatent::model::ModelView;

namespace {

// Shared body of the three exported sums, which differ only in the kind they pass. A rejected call
// returns NaN, which compares unequal even to itself, so a caller has to test for it with an isnan
// function.
double cell_sum_shim(CellSum kind, const int* n_class, const int* n_dim, const int* subj,
                     const int* level, const int* dim, const int* cls, int* pattern,
                     const double* ez, const double* x, const double* mu) {
  // Dimensions count from 1 and are checked at both ends: with *n_dim = 3, the values 1 to 3 pass,
  // while 0 and 4 are rejected. The test runs before the view is built, so a rejected call leaves
  // pattern untouched.
  if (counts_unusable(*n_class, *n_dim) || below_one(*subj) || below_one(*level) ||
      below_one(*dim) || *dim > *n_dim)
    return kRejected;
  // The variances are a null pointer here, so a kind of sum that reads sigma2 cannot go through
  // this function as it stands.
  const ModelView m{*n_class, *n_dim, x, mu, nullptr};
  return exlatent::em::cell_sum(kind, m, *subj, *level, *dim, *cls, pattern, ez);
}

}  // namespace

extern "C" {

void nest_ez_k(const int* /*n_subj*/, const int* n_class, const int* n_dim, const int* subj,
               const int* level, int* pattern, double* ez, const double* pi_diag,
               const double* delta, const double* x, const double* mu, const double* sigma2) {
  // There is no return value to carry a rejection, so a refused call shows only in that ez and
  // pattern keep their contents.
  if (counts_unusable(*n_class, *n_dim) || below_one(*subj) || below_one(*level)) return;
  const ModelView m{*n_class, *n_dim, x, mu, sigma2};
  try {
    exlatent::em::posterior_row(m, *subj, *level, pattern, ez, pi_diag, *delta);
  } catch (...) {
    // Only the scratch pattern of a very long pattern can fail to be taken;
    // the row is then left as it was.
  }
}

// The unnamed parameters are not read, but they hold their places in an argument list that the
// host fills by position; removing one would shift all that follow.
double nest_of_mu_jj_num_k(const int* /*n_subj*/, const int* n_class, const int* n_dim,
                           const int* subj, const int* level, const int* dim, const int* cls,
                           int* pattern, const double* ez, const double* /*pi_diag*/,
                           const double* x, const double* mu, const double* /*sigma2*/) {
  return cell_sum_shim(CellSum::MeanNumerator, n_class, n_dim, subj, level, dim, cls, pattern,
                       ez, x, mu);
}

// Goes through the same guards as the numerator above, so both return NaN for the same bad
// arguments.
double nest_of_mu_jj_den_k(const int* /*n_subj*/, const int* n_class, const int* n_dim,
                           const int* subj, const int* level, const int* dim, const int* cls,
                           int* pattern, const double* ez, const double* /*pi_diag*/,
                           const double* x, const double* mu, const double* /*sigma2*/) {
  return cell_sum_shim(CellSum::MeanDenominator, n_class, n_dim, subj, level, dim, cls, pattern,
                       ez, x, mu);
}

double nest_of_sigma_jj_num_k(const int* /*n_subj*/, const int* n_class, const int* n_dim,
                              const int* subj, const int* level, const int* dim, const int* cls,
                              int* pattern, const double* ez, const double* /*pi_diag*/,
                              const double* x, const double* mu, const double* /*sigma2*/) {
  return cell_sum_shim(CellSum::VarianceNumerator, n_class, n_dim, subj, level, dim, cls,
                       pattern, ez, x, mu);
}

}  // extern "C"
