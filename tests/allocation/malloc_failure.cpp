// Every allocation that a driver call makes, failed in turn. The header
// promises that a call which cannot get its memory is rejected with
// EXLATENT_REJECT_NO_MEMORY before anything is written; so whichever
// allocation fails, the call either gives the fit that it gives with memory
// to spare, bit for bit, or it is rejected with every array as passed.
//
// The program replaces malloc for the whole process (forwarding to glibc's
// own), so it cannot run under a sanitizer, which replaces malloc itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exlatent.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// Allocations made since counting began, and which one to fail (-1: none).
long allocations = 0;
long fail_at = -1;

bool fails_now() { return allocations++ == fail_at; }

}  // namespace

extern "C" {
void* malloc(std::size_t n) { return fails_now() ? nullptr : __libc_malloc(n); }
void* calloc(std::size_t n, std::size_t size) {
  return fails_now() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) { return fails_now() ? nullptr : __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
}

namespace {

using Driver = decltype(&em_zorn_kelt_exchange);

struct Fit {
  int n_subj = 6, n_class = 2, n_dim = 3, start_level = 1, constrain = 0, max_iter = 6;
  int converged = 99;
  double delta = 0.05, loglik = 0.0, tol = 1e-12;
  std::vector<int> pattern = std::vector<int>(3), sign_code = {-1, 1, 0, 1, -1, 1};
  std::vector<double> ez = std::vector<double>(6 * 8, 1.0 / 8), pi_diag = {0.4, 0.3};
  std::vector<double> x, mu = {-1, 1, -1, 1, -1, 1}, sigma2 = std::vector<double>(6, 0.8);

  explicit Fit(int constrained) : constrain(constrained) {
    for (int i = 0; i < n_subj * n_dim; ++i) x.push_back((i * 5 % 7) / 3.0 - 1.0);
  }
  void run(Driver driver) {
    driver(&n_subj, &n_class, &n_dim, &start_level, pattern.data(), ez.data(), pi_diag.data(),
           &delta, x.data(), mu.data(), sigma2.data(), &loglik, &tol, &constrain,
           sign_code.data(), &max_iter, &converged);
  }
  bool same_results(const Fit& o) const {
    auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
    };
    return same(ez, o.ez) && same(pi_diag, o.pi_diag) && same(mu, o.mu) &&
           same(sigma2, o.sigma2) && std::memcmp(&delta, &o.delta, sizeof delta) == 0 &&
           std::memcmp(&loglik, &o.loglik, sizeof loglik) == 0 && converged == o.converged;
  }
};

// Returns the number of allocations checked, or -1 after printing a failure.
long check_driver(const char* name, Driver driver, int constrained) {
  Fit reference(constrained);
  allocations = 0;
  fail_at = -1;
  reference.run(driver);
  const long needed = allocations;
  for (long n = 0; n < needed; ++n) {
    Fit fit(constrained);
    const Fit passed = fit;
    allocations = 0;
    fail_at = n;
    fit.run(driver);
    fail_at = -1;
    Fit rejected = passed;
    rejected.converged = EXLATENT_REJECT_NO_MEMORY;
    if (!fit.same_results(reference) && !fit.same_results(rejected)) {
      std::fprintf(stderr,
                   "%s, constrain %d: with allocation %ld of %ld failing, converged is %d and "
                   "the arrays are neither the fit nor as passed\n",
                   name, constrained, n + 1, needed, fit.converged);
      return -1;
    }
  }
  return needed;
}

}  // namespace

int main() {
  // The traces are not looked at; stdout's own buffer is taken here, before
  // any allocation is counted.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::fputs("warm up\n", stdout);
  int failed = 0;
  for (int constrained : {0, 1}) {
    const long e = check_driver("em_zorn_kelt_exchange", em_zorn_kelt_exchange, constrained);
    const long m = check_driver("em_zorn_kelt_exchange_me", em_zorn_kelt_exchange_me, constrained);
    failed |= e < 0 || m < 0;
    std::fprintf(stderr, "constrain %d: %ld and %ld allocations failed in turn\n", constrained, e, m);
  }
  return failed;
}
