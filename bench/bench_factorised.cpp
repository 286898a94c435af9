// The factorised engine's time per iteration, as nanoseconds per N * J * K
// cell, at (N, K, J) = (2000, 3, 4), (2000, 3, 6), (20000, 3, 49), (10^5, 3,
// 20) and (10^6, 3, 20) on one thread, at (10^5, 3, 20) on 1 .. 14 threads
// and at (10^6, 3, 20) on all of them, beside the exact engine's time per
// iteration at (2000, 3, 6) (the C++ API, exact numerics, one thread, the
// table streamed), in one run. Arguments: N, J, threads (0 = all). The time
// of one iteration is (fit of 1 + I iterations - fit of 1) / I, tol = 0,
// constrained mode with sign codes -1, 0, 1, expectation first. And the
// factorised fit with the product background (its weights fitted from 1/K)
// beside the uniform one at (2000, 3, 6) and (20000, 3, 49), the latter also
// on data whose non-diagonal patterns are far from uniform (third argument 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"

namespace {

namespace fz = exlatent::factorised;

constexpr std::size_t kClasses = 3;

struct Problem {
  std::size_t n, J;
  std::vector<double> x;
  std::vector<int> codes;
  fz::Parameters start;
};

// Half the subjects on a diagonal pattern, the rest on a uniform one (or,
// skewed, on one whose classes are drawn with weights 0.001, 0.9, 0.099);
// class means -2.5, 0, 3.
Problem make_problem(std::size_t n, std::size_t J, bool skewed = false) {
  Problem p{n, J, std::vector<double>(n * J), {}, {}};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  const double means[kClasses] = {-2.5, 0.0, 3.0};
  auto background_class = [&]() -> std::size_t {
    if (!skewed) return rng() % kClasses;
    const double v = u(rng);
    return v < 0.001 ? 0 : v < 0.901 ? 1 : 2;
  };
  for (std::size_t s = 0; s < n; ++s) {
    const bool diagonal = u(rng) < 0.5;
    const std::size_t kd = rng() % kClasses;
    for (std::size_t j = 0; j < J; ++j) p.x[s * J + j] = means[diagonal ? kd : background_class()] + z(rng);
  }
  p.start.pi_diag.assign(kClasses, 0.5 / kClasses);
  p.start.nondiagonal_mass = 0.5;
  for (std::size_t j = 0; j < J; ++j) {
    p.start.mu.insert(p.start.mu.end(), {-2.0, 0.0, 2.0});
    p.start.sigma2.insert(p.start.sigma2.end(), {1.5, 1.5, 1.5});
    p.codes.insert(p.codes.end(), {-1, 0, 1});
  }
  return p;
}

double seconds_of_factorised_fit(const Problem& p, int iterations, unsigned threads, bool product = false) {
  fz::Parameters params = p.start;
  fz::Settings s;
  s.update_background = product;  // the product background, from 1/K
  s.constrained = true;
  s.sign_code = p.codes.data();
  s.max_iter = iterations;
  s.tol = 0.0;
  s.threads = threads;
  const auto t0 = std::chrono::steady_clock::now();
  const fz::Outcome o = fz::fit({p.x.data(), p.n, p.J, kClasses}, params, s);
  benchmark::DoNotOptimize(o.loglik);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double seconds_of_exact_fit(const Problem& p, int iterations, unsigned threads) {
  exlatent::Params start{p.start.pi_diag, fz::delta(p.start.nondiagonal_mass, kClasses, p.J), p.start.mu,
                         p.start.sigma2};
  exlatent::FitOptions o;
  o.sign_codes = p.codes;
  o.max_iter = iterations;
  o.tol = 0.0;
  o.threads = threads;
  o.keep_posterior = false;
  const auto t0 = std::chrono::steady_clock::now();
  const exlatent::FitResult r = exlatent::fit({p.x, p.n, p.J}, start, o);
  benchmark::DoNotOptimize(r.loglik);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The uniform background: per_iteration calls its fit with three arguments.
double uniform_fit(const Problem& p, int iterations, unsigned threads) {
  return seconds_of_factorised_fit(p, iterations, threads);
}

template <class Fit>
void per_iteration(benchmark::State& state, Fit fit, int extra) {
  const Problem p = make_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto threads = static_cast<unsigned>(state.range(2));
  double best = 1e300;
  for (auto _ : state) {
    const double one = fit(p, 1, threads);
    const double more = fit(p, 1 + extra, threads);
    const double per = std::max(0.0, (more - one) / extra);
    best = std::min(best, per);
    state.SetIterationTime(per);
  }
  state.counters["iter_ms"] = best * 1e3;
  state.counters["ns_per_cell"] = best * 1e9 / (static_cast<double>(p.n) * p.J * kClasses);
}

void BM_Factorised(benchmark::State& state) { per_iteration(state, uniform_fit, 10); }
void BM_FactorisedLarge(benchmark::State& state) { per_iteration(state, uniform_fit, 3); }
// The uniform and the product background side by side: each repetition
// times an iteration of both, alternately, and the counters give the fastest
// of each and their ratio.
void BM_FactorisedBackground(benchmark::State& state) {
  const Problem p = make_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                                 state.range(2) != 0);
  constexpr int kExtra = 10;
  double best[2] = {1e300, 1e300};
  for (auto _ : state) {
    double total = 0.0;
    for (int product = 0; product < 2; ++product) {
      const double one = seconds_of_factorised_fit(p, 1, 1, product);
      const double more = seconds_of_factorised_fit(p, 1 + kExtra, 1, product);
      const double per = std::max(0.0, (more - one) / kExtra);
      best[product] = std::min(best[product], per);
      total += per;
    }
    state.SetIterationTime(total);
  }
  state.counters["uniform_ms"] = best[0] * 1e3;
  state.counters["product_ms"] = best[1] * 1e3;
  state.counters["product_over_uniform"] = best[1] / best[0];
}
void BM_Exact(benchmark::State& state) { per_iteration(state, seconds_of_exact_fit, 5); }

BENCHMARK(BM_Exact)->Args({2000, 6, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Factorised)->Args({2000, 4, 1})->Args({2000, 6, 1})->Args({20000, 49, 1})->Args({100000, 20, 1})
    ->Args({100000, 20, 2})->Args({100000, 20, 4})->Args({100000, 20, 8})->Args({100000, 20, 14})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FactorisedBackground)->Args({2000, 6, 0})->Args({20000, 49, 0})->Args({20000, 49, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FactorisedLarge)->Args({1000000, 20, 1})->Args({1000000, 20, 0})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
