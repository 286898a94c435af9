// Per-iteration time of an engine fit at (N, K, J) by thread count, beside
// the floor of an iteration: the table sum T alone (N * K^J dependent
// additions in storage order, which no thread count shortens).
//
//   engine_threads [ROUNDS [N K J [THREADS...]]]
//
// Every round times T (fastest of three) and, for every thread count in
// turn, a fit of 2 and one of 12 iterations (constrained, tol 0, table
// streamed as the C++ API streams a table this large); one iteration is
// their difference / 10. A shared machine slows some rounds: each thread
// count's figure is set against the T of its own round, and the table gives
// medians and the fastest over the rounds.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "exact/engine.hpp"
#include "model/pattern.hpp"

namespace {

struct Problem {
  exlatent::exact::Shape shape;
  std::vector<double> x, mu, sigma2, pi_diag, ones;
  std::vector<int> sign_code;
  double delta;
};

Problem make_problem(std::size_t N, std::size_t K, std::size_t J) {
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> z(0.0, 1.0);
  Problem p;
  p.shape = {N, K, J, static_cast<std::size_t>(exlatent::model::pattern_count(K, J))};
  p.mu.resize(J * K);
  p.sigma2.assign(J * K, 1.0);
  p.sign_code.assign(J * K, 2);  // free cells
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) p.mu[j * K + k] = 2.0 * k - (K - 1.0);
  p.pi_diag.assign(K, 0.5 / K);
  p.delta = 0.5 / (p.shape.n_pattern - K);
  p.x.resize(N * J);
  for (std::size_t s = 0; s < N; ++s) {
    const std::size_t cls = rng() % K;
    for (std::size_t j = 0; j < J; ++j) p.x[s * J + j] = p.mu[j * K + cls] + z(rng);
  }
  p.ones.assign(p.shape.table_entries(), 1.0 / p.shape.n_pattern);
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile double sink;

double time_table_sum(const Problem& p) {
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    double total = 0;
    for (double v : p.ones) total = total + v;
    sink = total;
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double time_fit(const Problem& p, unsigned threads, unsigned cpus, int iterations) {
  std::vector<double> pi = p.pi_diag, mu = p.mu, sigma2 = p.sigma2;
  double delta = p.delta;
  exlatent::exact::Arrays a;
  a.x = p.x.data();
  a.pi_diag = pi.data();
  a.delta = &delta;
  a.mu = mu.data();
  a.sigma2 = sigma2.data();
  a.sign_code = p.sign_code.data();
  exlatent::exact::Settings settings;
  settings.max_iter = iterations;
  settings.tol = 0;
  settings.threads = threads;
  settings.cpus = cpus;
  exlatent::steps::Trace trace(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const auto outcome = exlatent::exact::fit(p.shape, a, settings, trace);
  const double t = seconds_since(t0);
  sink = outcome.loglik;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::size_t N = 20000, K = 3, J = 6;
  if (argc > 4) N = std::strtoull(argv[2], nullptr, 10), K = std::strtoull(argv[3], nullptr, 10),
                J = std::strtoull(argv[4], nullptr, 10);
  std::vector<unsigned> counts;
  for (int i = 5; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4, 6, 7, 8, 10, 14};
  cpu_set_t set;
  const unsigned cpus =
      sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;

  const Problem p = make_problem(N, K, J);
  std::vector<double> floor;
  std::vector<std::vector<double>> ms(counts.size()), ratio(counts.size());
  for (int r = 0; r < rounds; ++r) {
    const double t = time_table_sum(p);
    floor.push_back(t * 1e3);
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const double two = time_fit(p, counts[c], cpus, 2);
      const double twelve = time_fit(p, counts[c], cpus, 12);
      const double iteration = (twelve - two) / 10;
      ms[c].push_back(iteration * 1e3);
      ratio[c].push_back(iteration / t);
    }
  }
  std::printf("(N, K, J) = (%zu, %zu, %zu), %d rounds, %u CPUs; T alone: median %.2f ms, "
              "fastest %.2f ms\n\n",
              N, K, J, rounds, cpus, median(floor), *std::min_element(floor.begin(), floor.end()));
  std::printf("| threads | ms per iteration, median | fastest | x T of its round, median | "
              "fastest |\n|---|---|---|---|---|\n");
  for (std::size_t c = 0; c < counts.size(); ++c)
    std::printf("| %u | %.2f | %.2f | %.2f | %.2f |\n", counts[c], median(ms[c]),
                *std::min_element(ms[c].begin(), ms[c].end()), median(ratio[c]),
                *std::min_element(ratio[c].begin(), ratio[c].end()));
}
