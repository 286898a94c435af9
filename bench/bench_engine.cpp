// Per-iteration times of a fit on the engine and on the literal composition
// (the reference), side by side, and the floor that no iteration can beat:
// the weight update's divisor T, one running sum over the whole table.
//
// Per-iteration time: (time of a fit with 1 + I iterations - time of the same
// fit with 1) / I, with tol = 0 so that no fit stops early; what a fit does
// once (entry checks, the starting pass, the first table, the last one) is
// left out. The counters use
// the fastest of the benchmark's runs (the machine may be shared):
//   iter_ms     the iteration time in milliseconds
//   per_row_ns  the iteration time / (N * J * K^J), in nanoseconds
//   x_floor     the iteration time as a multiple of the T-sum's fastest time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "exports/fit.hpp"
#include "exact/engine.hpp"
#include "exact/numerics.hpp"
#include "reference/numerics.hpp"
#include "model/pattern.hpp"

namespace {

using exlatent::Order;

// Which steps the drivers run on: the exact engine's or the reference steps'.
enum class Backend { Engine, Reference };
const exlatent::numerics::Numerics& numerics_of(Backend backend) {
  return backend == Backend::Engine ? exlatent::exact::numerics() : exlatent::reference::numerics();
}

struct Problem {
  int n_subj, n_class, n_dim, n_pattern;
  std::vector<double> x, mu, sigma2, pi_diag, start_table;
  std::vector<int> sign_code;
  double delta;
};

Problem make_problem(int N, int K, int J) {
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> z(0.0, 1.0);
  Problem p{N, K, J, exlatent::model::pattern_count(K, J), {}, {}, {}, {}, {}, {}, 0.0};
  p.mu.resize(J * K);
  p.sigma2.assign(J * K, 1.0);
  p.sign_code.assign(J * K, 2);  // free cells: the fit is the same as unconstrained
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k) p.mu[j * K + k] = 2.0 * k - (K - 1);
  p.pi_diag.assign(K, 0.5 / K);
  p.delta = 0.5 / (p.n_pattern - K);
  p.x.resize(static_cast<std::size_t>(N) * J);
  for (int s = 0; s < N; ++s) {
    const int cls = static_cast<int>(rng() % K);
    for (int j = 0; j < J; ++j) p.x[s * J + j] = p.mu[j * K + cls] + z(rng);
  }
  p.start_table.assign(static_cast<std::size_t>(N) * p.n_pattern, 1.0 / p.n_pattern);
  return p;
}

const Problem& problem(int N, int K, int J) {
  static std::map<std::tuple<int, int, int>, Problem> cache;
  auto it = cache.find({N, K, J});
  if (it == cache.end()) it = cache.emplace(std::tuple{N, K, J}, make_problem(N, K, J)).first;
  return it->second;
}

// Seconds taken by one fit of `iterations` iterations from the problem's start.
double time_fit(const Problem& p, Order order, Backend backend, int constrain, int iterations,
                std::FILE* trace) {
  std::vector<double> ez = p.start_table, pi = p.pi_diag, mu = p.mu, sigma2 = p.sigma2;
  std::vector<int> pattern(p.n_dim);
  double delta = p.delta, loglik = 0, tol = 0;
  int start_level = 1, converged = 0;
  const exlatent::reference::FitArgs args{
      &p.n_subj, &p.n_class, &p.n_dim,           &start_level, pattern.data(), ez.data(),
      pi.data(), &delta,     p.x.data(),         mu.data(),    sigma2.data(),  &loglik,
      &tol,      &constrain, p.sign_code.data(), &iterations,  &converged};
  const auto t0 = std::chrono::steady_clock::now();
  exlatent::exports::run_fit(args, order, numerics_of(backend), trace);
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(loglik);
  return std::chrono::duration<double>(t1 - t0).count();
}

// The divisor T alone: N * K^J dependent additions in storage order.
double time_table_sum(const Problem& p, int repeats) {
  const std::vector<double>& t = p.start_table;
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    double total = 0;
    for (double v : t) total = total + v;
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(total);
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void set_counters(benchmark::State& state, const Problem& p, double per_iteration) {
  const double rows = static_cast<double>(p.n_subj) * p.n_dim * p.n_pattern;
  state.counters["iter_ms"] = per_iteration * 1e3;
  state.counters["per_row_ns"] = per_iteration / rows * 1e9;
  state.counters["x_floor"] = per_iteration / time_table_sum(p, 20);
}

void BM_Fit(benchmark::State& state, Order order, Backend backend, int constrain) {
  const Problem& p = problem(state.range(0), state.range(1), state.range(2));
  const int iterations = backend == Backend::Engine ? 5 : 1;
  std::FILE* sink = constrain >= 1 ? nullptr : std::fopen("/dev/null", "w");
  double fastest = 1e300;
  for (auto _ : state) {
    const double none = time_fit(p, order, backend, constrain, 1, sink);
    const double some = time_fit(p, order, backend, constrain, 1 + iterations, sink);
    const double per_iteration = (some - none) / iterations;
    fastest = std::min(fastest, per_iteration);
    state.SetIterationTime(per_iteration);
  }
  const double per_iteration = fastest;
  if (sink != nullptr) std::fclose(sink);
  set_counters(state, p, per_iteration);
}

// A fit on the engine directly, as the C++ API runs it: `threads` workers,
// the table kept or streamed.
double time_engine_fit(const Problem& p, unsigned threads, bool keep, int iterations) {
  std::vector<double> pi = p.pi_diag, mu = p.mu, sigma2 = p.sigma2, table;
  if (keep) table.resize(p.start_table.size());
  double delta = p.delta;
  exlatent::exact::Arrays a;
  a.x = p.x.data();
  a.pi_diag = pi.data();
  a.delta = &delta;
  a.mu = mu.data();
  a.sigma2 = sigma2.data();
  a.sign_code = p.sign_code.data();
  a.table = keep ? table.data() : nullptr;
  exlatent::exact::Settings settings;
  settings.max_iter = iterations;
  settings.threads = threads;
  exlatent::steps::Trace trace(nullptr);
  const exlatent::exact::Shape shape{
      static_cast<std::size_t>(p.n_subj), static_cast<std::size_t>(p.n_class),
      static_cast<std::size_t>(p.n_dim), static_cast<std::size_t>(p.n_pattern)};
  const auto t0 = std::chrono::steady_clock::now();
  const auto outcome = exlatent::exact::fit(shape, a, settings, trace);
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(outcome.loglik);
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_EngineThreads(benchmark::State& state) {
  const Problem& p = problem(state.range(0), state.range(1), state.range(2));
  const auto threads = static_cast<unsigned>(state.range(3));
  const bool keep = state.range(4) != 0;
  const int iterations = 4;
  double fastest = 1e300;
  for (auto _ : state) {
    const double none = time_engine_fit(p, threads, keep, 1);
    const double some = time_engine_fit(p, threads, keep, 1 + iterations);
    const double per_iteration = (some - none) / iterations;
    fastest = std::min(fastest, per_iteration);
    state.SetIterationTime(per_iteration);
  }
  set_counters(state, p, fastest);
}

void BM_TableSum(benchmark::State& state) {
  const Problem& p = problem(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) state.SetIterationTime(time_table_sum(p, 1));
}

void constrained_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "K", "J"});
  for (auto [N, K, J] :
       {std::tuple{20000, 3, 3}, {2000, 3, 6}, {500, 3, 8}, {100, 3, 10}, {500, 2, 12}})
    b->Args({N, K, J});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void unconstrained_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "K", "J"});
  b->Args({20000, 3, 3})->Args({2000, 3, 6});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_TableSum)->Apply(constrained_sizes);
BENCHMARK_CAPTURE(BM_Fit, engine_e_first, Order::ExpectationFirst, Backend::Engine, 1)
    ->Apply(constrained_sizes);
BENCHMARK_CAPTURE(BM_Fit, engine_m_first, Order::MaximisationFirst, Backend::Engine, 1)
    ->Apply(constrained_sizes);
BENCHMARK_CAPTURE(BM_Fit, reference_e_first, Order::ExpectationFirst, Backend::Reference, 1)
    ->Apply(constrained_sizes)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Fit, reference_m_first, Order::MaximisationFirst, Backend::Reference, 1)
    ->Apply(constrained_sizes)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Fit, engine_e_first_unconstrained, Order::ExpectationFirst, Backend::Engine, 0)
    ->Apply(unconstrained_sizes);
BENCHMARK_CAPTURE(BM_Fit, reference_e_first_unconstrained, Order::ExpectationFirst,
                  Backend::Reference, 0)
    ->Apply(unconstrained_sizes)
    ->Iterations(1);

BENCHMARK(BM_TableSum)
    ->ArgNames({"N", "K", "J"})
    ->Args({20000, 3, 6})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineThreads)
    ->ArgNames({"N", "K", "J", "threads", "keep"})
    ->ArgsProduct({{20000}, {3}, {6}, {1, 2, 4, 6, 7, 8, 10, 14}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
