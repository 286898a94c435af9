/* One complete fit through one driver in one mode, called as a host calls
 * the shared library, for valgrind's memcheck: every byte the library reads
 * must have been written, every block it takes must be given back.
 *
 *   memcheck_fit e|m constrained|unconstrained
 *
 * Afterwards the same driver is called once more with a variance of 0, which
 * it must reject, and each building block is called once. Exits 1 if a
 * result is not what a sound fit gives.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exlatent.h"

enum { N = 12, K = 3, J = 3, P = 27 };

typedef void driver_fn(const int*, const int*, const int*, const int*, int*, double*, double*,
                       double*, const double*, double*, double*, double*, const double*,
                       const int*, const int*, const int*, int*);

/* Observations near class means -1, 0 and 1, from a fixed linear
 * congruential sequence, so that every run sees the same data. */
static void make_data(double* x) {
  unsigned state = 12345u;
  for (int i = 0; i < N * J; ++i) {
    state = state * 1103515245u + 12345u;
    const double noise = ((state >> 8) % 1000) / 2000.0 - 0.25;
    x[i] = (double)((i / J) % K) - 1.0 + noise;
  }
}

static void start_values(double* pi_diag, double* delta, double* mu, double* sigma2,
                         double* ez) {
  for (int k = 0; k < K; ++k) pi_diag[k] = 0.2;
  *delta = (1.0 - 0.6) / (P - K);
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k) {
      mu[j * K + k] = k - 1.0;
      sigma2[j * K + k] = 0.5;
    }
  for (int i = 0; i < N * P; ++i) ez[i] = 1.0 / P;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "e") != 0 && strcmp(argv[1], "m") != 0)) {
    fprintf(stderr, "usage: memcheck_fit e|m constrained|unconstrained\n");
    return 2;
  }
  driver_fn* driver = argv[1][0] == 'e' ? em_zorn_kelt_exchange : em_zorn_kelt_exchange_me;
  const int n_subj = N, n_class = K, n_dim = J, start_level = 1, max_iter = 25;
  const int constrain = strcmp(argv[2], "constrained") == 0 ? 1 : 0;
  const double tol = 1e-9;
  int sign_code[J * K];
  for (int i = 0; i < J * K; ++i) sign_code[i] = i % K - 1;

  /* Every array on the heap, exactly sized, as a host allocates them. */
  int* pattern = malloc(sizeof(int) * J);
  double* x = malloc(sizeof(double) * N * J);
  double* ez = malloc(sizeof(double) * N * P);
  double* pi_diag = malloc(sizeof(double) * K);
  double* mu = malloc(sizeof(double) * J * K);
  double* sigma2 = malloc(sizeof(double) * J * K);
  double delta, loglik = 0.0;
  int converged = -100;
  make_data(x);
  start_values(pi_diag, &delta, mu, sigma2, ez);

  driver(&n_subj, &n_class, &n_dim, &start_level, pattern, ez, pi_diag, &delta, x, mu, sigma2,
         &loglik, &tol, &constrain, sign_code, &max_iter, &converged);
  int failed = !(converged == 0 || converged == 1) || !isfinite(loglik);

  sigma2[4] = 0.0;
  int rejected = 1;
  driver(&n_subj, &n_class, &n_dim, &start_level, pattern, ez, pi_diag, &delta, x, mu, sigma2,
         &loglik, &tol, &constrain, sign_code, &max_iter, &rejected);
  failed |= rejected != EXLATENT_REJECT_VARIANCE;
  sigma2[4] = 0.5;

  /* The building blocks once each, on the fitted values. */
  const int subj = 2, level = 1, dim = 2, cls = 1;
  double sum = 0.0;
  for (int j = 0; j < J; ++j) pattern[j] = j % K;
  sum += index_of(&n_class, &n_dim, pattern);
  sum += prod_of(&n_subj, &n_class, &n_dim, &subj, &n_dim, pattern, x, mu, sigma2);
  sum += fkeltpart1_k(&n_subj, &n_class, &n_dim, &subj, pi_diag, &delta, x, mu, sigma2);
  sum += nest_of_fkeltpart2_k(&n_subj, &n_class, &n_dim, &subj, &level, pattern, x, mu, sigma2);
  nest_ez_k(&n_subj, &n_class, &n_dim, &subj, &level, pattern, ez, pi_diag, &delta, x, mu, sigma2);
  sum += nest_of_mu_jj_num_k(&n_subj, &n_class, &n_dim, &subj, &level, &dim, &cls, pattern, ez,
                             pi_diag, x, mu, sigma2);
  sum += nest_of_mu_jj_den_k(&n_subj, &n_class, &n_dim, &subj, &level, &dim, &cls, pattern, ez,
                             pi_diag, x, mu, sigma2);
  sum += nest_of_sigma_jj_num_k(&n_subj, &n_class, &n_dim, &subj, &level, &dim, &cls, pattern,
                                ez, pi_diag, x, mu, sigma2);
  failed |= !isfinite(sum);

  free(pattern);
  free(x);
  free(ez);
  free(pi_diag);
  free(mu);
  free(sigma2);
  if (failed) fprintf(stderr, "memcheck_fit: converged %d, loglik %f, rejection %d, sum %f\n",
                      converged, loglik, rejected, sum);
  return failed;
}
