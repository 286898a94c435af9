// One factorised fit of simulated data, for the scale figures of
// bench/README.md: factorised_fit N J THREADS [MAX_ITER [TOL]] (K = 3,
// THREADS 0 = all) prints the iterations run, whether the fit converged, the
// wall time of the fit and per iteration, the final log-likelihood and the
// peak resident memory of the process. Data as bench_factorised draws them
// (half the subjects on a diagonal pattern, the rest on a uniform one, class
// means -2.5, 0, 3, unit noise); constrained mode with sign codes -1, 0, 1,
// expectation first, starting at means -2, 0, 2, variances 1.5, pi_diag 1/6
// each, non-diagonal mass 1/2.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "factorised/factorised.hpp"

namespace fz = exlatent::factorised;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: factorised_fit N J THREADS [MAX_ITER [TOL]]\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), J = std::strtoull(argv[2], nullptr, 10), K = 3;
  const auto threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const int max_iter = argc > 4 ? std::atoi(argv[4]) : 1000;
  const double tol = argc > 5 ? std::atof(argv[5]) : 1e-8;

  std::vector<double> x(n * J);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  const double means[3] = {-2.5, 0.0, 3.0};
  for (std::size_t s = 0; s < n; ++s) {
    const bool diagonal = u(rng) < 0.5;
    const std::size_t kd = rng() % K;
    for (std::size_t j = 0; j < J; ++j) x[s * J + j] = means[diagonal ? kd : rng() % K] + z(rng);
  }
  fz::Parameters p;
  p.pi_diag.assign(K, 0.5 / K);
  p.nondiagonal_mass = 0.5;
  std::vector<int> codes;
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-2.0, 0.0, 2.0});
    p.sigma2.insert(p.sigma2.end(), {1.5, 1.5, 1.5});
    codes.insert(codes.end(), {-1, 0, 1});
  }
  fz::Settings s;
  s.constrained = true;
  s.sign_code = codes.data();
  s.max_iter = max_iter;
  s.tol = tol;
  s.threads = threads;
  const auto t0 = std::chrono::steady_clock::now();
  const fz::Outcome o = fz::fit({x.data(), n, J, K}, p, s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("N=%zu J=%zu K=%zu threads=%u: %d iterations, %s, %.2f s (%.4f s per iteration), "
              "log-likelihood %.10g, peak RSS %.0f MB\n",
              n, J, K, threads, o.iterations, o.converged ? "converged" : "not converged", seconds,
              seconds / (o.iterations + 1), o.loglik, usage.ru_maxrss / 1024.0);
  return 0;
}
