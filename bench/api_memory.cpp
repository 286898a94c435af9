// Peak memory and time of one fit at (N, K, J) = (200000, 3, 8), constrained,
// with the posterior table kept or streamed:
//   api_memory keep|stream [iterations] [threads]
// prints the wall time of the fit and the process's peak resident set.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exlatent/exlatent.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "keep") != 0 && std::strcmp(argv[1], "stream") != 0)) {
    std::fprintf(stderr, "usage: api_memory keep|stream [iterations] [threads]\n");
    return 2;
  }
  const bool keep = std::strcmp(argv[1], "keep") == 0;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 2;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  constexpr std::size_t N = 200000, K = 3, J = 8;

  exlatent::Params truth;
  const std::uint64_t n_pattern = exlatent::pattern_count(K, J);
  truth.pi_diag = {0.2, 0.5, 0.15};
  truth.delta = 0.15 / static_cast<double>(n_pattern - K);
  std::vector<int> codes;
  for (std::size_t j = 0; j < J; ++j) {
    truth.mu.insert(truth.mu.end(), {-2.5, 0.0, 3.0});
    truth.sigma2.insert(truth.sigma2.end(), {1.0, 1.0, 1.2});
    codes.insert(codes.end(), {-1, 0, 1});
  }
  const exlatent::Simulation sim = exlatent::simulate(N, truth, 1);
  exlatent::FitOptions o;
  o.sign_codes = codes;
  o.max_iter = iterations;
  o.tol = 0.0;
  o.threads = threads;
  o.keep_posterior = keep;
  const auto t0 = std::chrono::steady_clock::now();
  const exlatent::FitResult r = exlatent::fit(sim.observations(), truth, o);
  const auto t1 = std::chrono::steady_clock::now();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: %d iterations, %.2f s, peak RSS %.1f MiB, loglik %.10g\n", argv[1],
              r.iterations, std::chrono::duration<double>(t1 - t0).count(),
              static_cast<double>(usage.ru_maxrss) / 1024.0, r.loglik);
  return 0;
}
