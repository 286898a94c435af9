// Exported shims of the model functions: read the host's addresses, guard
// against arguments that would corrupt memory, call the C++ code.
#include "exlatent.h"

#include "exports/guards.hpp"
#include "model/likelihood.hpp"

using exlatent::below_one;
using exlatent::counts_unusable;
using exlatent::kRejected;
using exlatent::model::ModelView;

extern "C" {

int index_of(const int* n_class, const int* n_dim, const int* pattern) {
  // An int cannot hold the NaN that the other functions here return, so a rejected call gives -1.
  if (*n_class < 1 || *n_dim < 1) return -1;
  return exlatent::model::pattern_index(*n_class, *n_dim, pattern);
}

double prod_of(const int* /*n_subj*/, const int* n_class, const int* n_dim, const int* subj,
               const int* level, const int* pattern, const double* x, const double* mu,
               const double* sigma2) {
  // Subjects and levels count from 1, so a 0 gives NaN before any array is read. NaN also keeps a
  // rejection apart from a density that is truly 0.
  if (counts_unusable(*n_class, *n_dim) || below_one(*subj) || below_one(*level)) return kRejected;
  const ModelView m{*n_class, *n_dim, x, mu, sigma2};
  return exlatent::model::pattern_density(m, *subj, *level, pattern);
}

double fkeltpart1_k(const int* /*n_subj*/, const int* n_class, const int* n_dim, const int* subj,
                    const double* pi_diag, const double* delta, const double* x,
                    const double* mu, const double* sigma2) {
  // No level is checked because the diagonal part takes neither a level nor a pattern.
  if (counts_unusable(*n_class, *n_dim) || below_one(*subj)) return kRejected;
  const ModelView m{*n_class, *n_dim, x, mu, sigma2};
  return exlatent::model::diagonal_part(m, *subj, pi_diag, *delta);
}

// Unlike in prod_of, pattern is not const: it is handed on as writable storage, so the caller must
// pass an array whose contents may change.
double nest_of_fkeltpart2_k(const int* /*n_subj*/, const int* n_class, const int* n_dim,
                            const int* subj, const int* level, int* pattern, const double* x,
                            const double* mu, const double* sigma2) {
  if (counts_unusable(*n_class, *n_dim) || below_one(*subj) || below_one(*level)) return kRejected;
  // The view is built anew from the host's pointers on each call, so it carries nothing over from
  // one call to the next.
  const ModelView m{*n_class, *n_dim, x, mu, sigma2};
  return exlatent::model::pattern_sum(m, *subj, *level, pattern);
}

}  // extern "C"
