/* A long-lived host: loads libexlatent.so with dlopen, finds the functions
 * by name, and runs a thousand small fits of varying shape through both
 * drivers in both modes (rejected calls and long-pattern building blocks
 * among them). The library keeps no state, so
 *   - the heap in use after the last hundred fits equals that after the
 *     first hundred (a leak of even a few bytes per fit shows), and the
 *     resident set does not grow;
 *   - a fit repeated on the same input gives the same bits.
 *
 *   host_fits PATH-TO-LIBEXLATENT
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_SANITIZED 1
#endif
#endif
#ifdef HOST_SANITIZED
/* The sanitizer allocator's count of bytes held (every sanitizer runtime has
 * it; gcc ships no header that declares it). */
size_t __sanitizer_get_current_allocated_bytes(void);
#endif

typedef void driver_fn(const int*, const int*, const int*, const int*, int*, double*, double*,
                       double*, const double*, double*, double*, double*, const double*,
                       const int*, const int*, const int*, int*);
typedef void posterior_fn(const int*, const int*, const int*, const int*, const int*, int*,
                          double*, const double*, const double*, const double*, const double*,
                          const double*);

enum { kFits = 1000, kShapes = 50, kLongDim = 70 };

static driver_fn* drivers[2];
static posterior_fn* posterior_row;

/* Bytes of heap the process holds: the allocator's own count. */
static size_t heap_in_use(void) {
#ifdef HOST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

static long resident_bytes(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

/* One fit of shape `shape` (0 .. kShapes-1; fits 100 and 1000 end on the
 * same shape), on arrays taken and released
 * here as a host does; returns the log-likelihood, or converged for a call
 * that is meant to be rejected. */
static double run_fit(int shape) {
  const int order = shape % 2, constrain = (shape / 2) % 2;
  const int n_class = 2 + (shape / 4) % 2, n_dim = 2 + (shape / 8) % 3;
  const int n_subj = 3 + shape % 5, start_level = 1, max_iter = 8;
  const int reject = shape % 12 == 11;
  int n_pattern = 1;
  for (int j = 0; j < n_dim; ++j) n_pattern *= n_class;
  const int cells = n_dim * n_class;

  int* pattern = malloc(sizeof(int) * n_dim);
  int* sign_code = malloc(sizeof(int) * cells);
  double* x = malloc(sizeof(double) * n_subj * n_dim);
  double* ez = malloc(sizeof(double) * n_subj * n_pattern);
  double* pi_diag = malloc(sizeof(double) * n_class);
  double* mu = malloc(sizeof(double) * cells);
  double* sigma2 = malloc(sizeof(double) * cells);
  double delta = 0.3 / (n_pattern - n_class), loglik = 0.0, tol = 1e-10;
  int converged = 0;
  for (int i = 0; i < n_subj * n_dim; ++i) x[i] = ((i * 7 + shape) % 11) / 5.0 - 1.0;
  for (int i = 0; i < n_subj * n_pattern; ++i) ez[i] = 1.0 / n_pattern;
  for (int k = 0; k < n_class; ++k) pi_diag[k] = 0.7 / n_class;
  for (int i = 0; i < cells; ++i) {
    mu[i] = (i % n_class) - 0.5;
    sigma2[i] = 0.75;
    sign_code[i] = i % 3 - 1;
  }
  if (reject) sigma2[cells - 1] = -1.0;

  drivers[order](&n_subj, &n_class, &n_dim, &start_level, pattern, ez, pi_diag, &delta, x, mu,
                 sigma2, &loglik, &tol, &constrain, sign_code, &max_iter, &converged);

  free(pattern);
  free(sign_code);
  free(x);
  free(ez);
  free(pi_diag);
  free(mu);
  free(sigma2);
  return reject ? converged : loglik;
}

/* The posterior row of a subject on 70 dimensions with one class: the block
 * takes a pattern array of its own for a pattern that long. */
static double run_long_pattern(void) {
  const int n_subj = 1, n_class = 1, n_dim = kLongDim, subj = 1, level = 1;
  int pattern[kLongDim];
  double x[kLongDim], mu[kLongDim], sigma2[kLongDim], ez[1], pi_diag[1] = {0.5}, delta = 0.5;
  for (int j = 0; j < kLongDim; ++j) {
    x[j] = 0.01 * j;
    mu[j] = 0.0;
    sigma2[j] = 1.0;
  }
  posterior_row(&n_subj, &n_class, &n_dim, &subj, &level, pattern, ez, pi_diag, &delta, x, mu,
                sigma2);
  return ez[0];
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host_fits PATH-TO-LIBEXLATENT\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "host_fits: %s\n", dlerror());
    return 1;
  }
  drivers[0] = (driver_fn*)dlsym(library, "em_zorn_kelt_exchange");
  drivers[1] = (driver_fn*)dlsym(library, "em_zorn_kelt_exchange_me");
  posterior_row = (posterior_fn*)dlsym(library, "nest_ez_k");
  if (!drivers[0] || !drivers[1] || !posterior_row) {
    fprintf(stderr, "host_fits: a function is missing from %s\n", argv[1]);
    return 1;
  }

  /* The traces go to the host's stdout; send them to /dev/null and keep a
   * copy of the real stdout for the report. */
  fflush(stdout);
  const int report = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (report < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    perror("host_fits");
    return 1;
  }

  /* The first reading of /proc touches pages of its own; take it now so that
   * both readings below see the same process around them. */
  (void)resident_bytes();
  (void)heap_in_use();

  double first_result[kShapes];
  int differing = 0;
  size_t heap_first = 0;
  long resident_first = 0;
  for (int i = 0; i < kFits; ++i) {
    const double result = run_fit(i % kShapes);
    const double ez = run_long_pattern();
    if (i < kShapes) first_result[i] = result;
    else differing += memcmp(&result, &first_result[i % kShapes], sizeof result) != 0;
    differing += ez != 1.0;
    if (i == 99) {
      heap_first = heap_in_use();
      resident_first = resident_bytes();
    }
  }
  fflush(stdout);
  const size_t heap_last = heap_in_use();
  const long resident_last = resident_bytes();
  dlclose(library);

  FILE* out = fdopen(report, "w");
  const long heap_growth = (long)heap_last - (long)heap_first;
  const long resident_growth = resident_last - resident_first;
  fprintf(out, "after fit 100: heap in use %zu B, resident %ld B\n", heap_first, resident_first);
  fprintf(out, "after fit %d: heap in use %zu B, resident %ld B\n", kFits, heap_last,
          resident_last);
  fprintf(out, "growth: heap %ld B, resident %ld B; repeated fits differing: %d\n", heap_growth,
          resident_growth, differing);
  fclose(out);
  /* Exact for the heap; a page or two of slack for the resident set, which
   * the allocator and the loader may touch late. The sanitizer's allocator
   * keeps freed blocks in quarantine, so there only the heap count holds. */
  int failed = heap_growth != 0 || differing != 0;
#ifndef HOST_SANITIZED
  failed |= resident_growth > 64 * 1024;
#endif
  return failed;
}
