/*
 * A host as R's .C or a C program would be one: it loads the shared library
 * at run time, finds all ten functions by name and calls them with every
 * argument by address, a whole fit in each driver included.
 *
 *     host_dlopen path/to/libexlatent.so
 */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "exlatent.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void* lib;

static void* find(const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    fprintf(stderr, "missing symbol %s\n", name);
    ++failures;
  }
  return f;
}

#define FIND(name) __typeof__(&name) p_##name = (__typeof__(&name))find(#name)

static int same(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s libexlatent.so\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  FIND(index_of);
  FIND(prod_of);
  FIND(fkeltpart1_k);
  FIND(nest_of_fkeltpart2_k);
  FIND(nest_ez_k);
  FIND(nest_of_mu_jj_num_k);
  FIND(nest_of_mu_jj_den_k);
  FIND(nest_of_sigma_jj_num_k);
  FIND(em_zorn_kelt_exchange);
  FIND(em_zorn_kelt_exchange_me);
  if (failures) return 1;

  /* N = 3 subjects, K = 2 classes, J = 2 dimensions. */
  int n_subj = 3, n_class = 2, n_dim = 2, one = 1, two = 2;
  double x[] = {-1.0, -0.5, 1.2, 0.8, 0.1, -0.2};
  double mu[] = {-1.0, 1.0, -0.8, 0.9};
  double sigma2[] = {0.9, 1.1, 1.0, 0.7};
  double pi_diag[] = {0.35, 0.35};
  double delta = 0.15;
  int pattern[2];

  /* Pattern index and density. */
  {
    int k3 = 3, j3 = 3, p[] = {2, 0, 1};
    CHECK(p_index_of(&k3, &j3, p) == 19);
  }
  {
    int p[] = {1, 0};
    double e1 = exp(-((((1.2 - 1.0) * 0.5) * (1.2 - 1.0)) / 1.1));
    double e2 = exp(-((((0.8 + 0.8) * 0.5) * (0.8 + 0.8)) / 1.0));
    double expected = (e2 * (e1 / sqrt(1.1 * 6.2831853))) / sqrt(1.0 * 6.2831853);
    CHECK(same(p_prod_of(&n_subj, &n_class, &n_dim, &two, &n_dim, p, x, mu, sigma2), expected));
  }

  /* The likelihood parts and the posterior row of subject 2, each from the
     densities that the host gets from prod_of. */
  double d[4];
  for (int q = 0; q < 4; ++q) {
    int p[] = {q / 2, q % 2};
    d[q] = p_prod_of(&n_subj, &n_class, &n_dim, &two, &n_dim, p, x, mu, sigma2);
  }
  double D = p_fkeltpart1_k(&n_subj, &n_class, &n_dim, &two, pi_diag, &delta, x, mu, sigma2);
  CHECK(same(D, d[3] * (pi_diag[1] - delta) + (d[0] * (pi_diag[0] - delta) + 0.0)));
  double S = p_nest_of_fkeltpart2_k(&n_subj, &n_class, &n_dim, &two, &one, pattern, x, mu, sigma2);
  CHECK(same(S, ((d[3] + (d[2] + 0.0)) + ((d[1] + (d[0] + 0.0)) + 0.0))));
  CHECK(pattern[0] == 1 && pattern[1] == 1);

  double ez[12];
  for (int i = 0; i < 12; ++i) ez[i] = -1.0;
  p_nest_ez_k(&n_subj, &n_class, &n_dim, &two, &one, pattern, ez, pi_diag, &delta, x, mu, sigma2);
  for (int q = 0; q < 4; ++q) {
    CHECK(same(ez[4 + q], (delta * d[q]) / (delta * S + D)));
    CHECK(ez[q] == -1.0 && ez[8 + q] == -1.0);
  }

  /* The three sums of subject 2 on dimension 2, class 0: patterns (0,0), (1,0). */
  {
    int dim = 2, cls = 0;
    double den = p_nest_of_mu_jj_den_k(&n_subj, &n_class, &n_dim, &two, &one, &dim, &cls,
                                       pattern, ez, pi_diag, x, mu, sigma2);
    CHECK(same(den, (ez[6] + 0.0) + (ez[4] + 0.0)));
    double num = p_nest_of_mu_jj_num_k(&n_subj, &n_class, &n_dim, &two, &one, &dim, &cls,
                                       pattern, ez, pi_diag, x, mu, sigma2);
    CHECK(same(num, (ez[6] * 0.8 + 0.0) + (ez[4] * 0.8 + 0.0)));
    double var = p_nest_of_sigma_jj_num_k(&n_subj, &n_class, &n_dim, &two, &one, &dim, &cls,
                                          pattern, ez, pi_diag, x, mu, sigma2);
    double dev = 0.8 - (-0.8);
    CHECK(same(var, ((ez[6] * dev) * dev + 0.0) + ((ez[4] * dev) * dev + 0.0)));
    CHECK(pattern[0] == 1 && pattern[1] == 0);
  }

  /* Whole fits, both drivers, both modes; the traces go to this program's
     standard output between the host's own lines. */
  int fit_subj = 10;
  double fit_x[] = {-2.1, -1.7, -1.4, -2.3, -2.6, -1.2, -0.9, -1.8, 1.9, 2.2,
                    1.1,  1.6,  2.4,  0.9,  1.7,  2.6,  -1.5, 1.2,  1.3, -0.8};
  for (int me = 0; me <= 1; ++me) {
    for (int constrain = 0; constrain <= 1; ++constrain) {
      double fx_mu[4], fx_sigma2[4], fx_pi[2], fx_delta = delta, loglik = 0.0;
      double fx_ez[40], tol = 1e-8;
      int sign_code[] = {-1, 1, -1, 1}, max_iter = 200, converged = 99, start_level = 1;
      memcpy(fx_mu, mu, sizeof mu);
      memcpy(fx_sigma2, sigma2, sizeof sigma2);
      memcpy(fx_pi, pi_diag, sizeof pi_diag);
      for (int i = 0; i < 40; ++i) fx_ez[i] = 0.25;
      printf("host: fit, %s, constrain %d\n", me ? "maximisation first" : "expectation first",
             constrain);
      (me ? p_em_zorn_kelt_exchange_me : p_em_zorn_kelt_exchange)(
          &fit_subj, &n_class, &n_dim, &start_level, pattern, fx_ez, fx_pi, &fx_delta, fit_x, fx_mu,
          fx_sigma2, &loglik, &tol, &constrain, sign_code, &max_iter, &converged);
      printf("host: converged %d, loglik %f\n", converged, loglik);
      CHECK(converged == 1);
      CHECK(isfinite(loglik));
      /* The weights of the exchangeable prior add up to 1: K diagonal
         weights and K^J - K patterns of weight delta. */
      CHECK(fabs(fx_pi[0] + fx_pi[1] + 2 * fx_delta - 1.0) < 1e-12);
      if (constrain) CHECK(fx_mu[0] <= 0 && fx_mu[1] >= 0 && fx_mu[2] <= 0 && fx_mu[3] >= 0);
    }
  }

  /* A rejected call, as the host sees it. */
  {
    int bad_dim = 1, start_level = 1, max_iter = 5, converged = 99, constrain = 0;
    double loglik = 7.0, tol = 0.0;
    p_em_zorn_kelt_exchange(&n_subj, &n_class, &bad_dim, &start_level, pattern, ez, pi_diag,
                            &delta, x, mu, sigma2, &loglik, &tol, &constrain, NULL, &max_iter,
                            &converged);
    CHECK(converged == EXLATENT_REJECT_COUNTS);
    CHECK(loglik == 7.0);
  }

  fflush(stdout);
  dlclose(lib);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
