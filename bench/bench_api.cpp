// The C++ API's fit at (N, K, J) = (20000, 3, 6) in constrained mode: one
// iteration on 1, 2, 4, ... threads up to all hardware threads, beside the
// weight update's divisor alone (one running sum over the N x K^J table in
// storage order), which bounds a threaded iteration from below. A fit of 12
// iterations less a fit of 2, over 10, is the time of one iteration.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace {

constexpr std::size_t kSubjects = 20000, kClasses = 3, kDims = 6;

struct Problem {
  exlatent::Params truth;
  exlatent::Simulation sim;
  std::vector<int> codes;
  exlatent::Params start;
};

const Problem& problem() {
  static const Problem p = [] {
    Problem q;
    const std::uint64_t n_pattern = exlatent::pattern_count(kClasses, kDims);
    q.truth.pi_diag = {0.2, 0.5, 0.15};
    q.truth.delta = 0.15 / static_cast<double>(n_pattern - kClasses);
    for (std::size_t j = 0; j < kDims; ++j) {
      q.truth.mu.insert(q.truth.mu.end(), {-2.5, 0.0, 3.0});
      q.truth.sigma2.insert(q.truth.sigma2.end(), {1.0, 1.0, 1.2});
      q.codes.insert(q.codes.end(), {-1, 0, 1});
    }
    q.sim = exlatent::simulate(kSubjects, q.truth, 1);
    q.start = exlatent::default_start(q.sim.observations(), kClasses, q.codes);
    return q;
  }();
  return p;
}

void fit_iterations(benchmark::State& state, int iterations,
                    exlatent::Numerics numerics = exlatent::Numerics::Exact) {
  const Problem& p = problem();
  exlatent::FitOptions o;
  o.sign_codes = p.codes;
  o.max_iter = iterations;
  o.tol = 0.0;
  o.threads = static_cast<unsigned>(state.range(0));
  o.keep_posterior = false;
  o.numerics = numerics;
  for (auto _ : state) {
    exlatent::FitResult r = exlatent::fit(p.sim.observations(), p.start, o);
    benchmark::DoNotOptimize(r.loglik);
  }
}

void BM_FitTwoIterations(benchmark::State& state) { fit_iterations(state, 2); }
void BM_FitTwelveIterations(benchmark::State& state) { fit_iterations(state, 12); }

// The same fits on the factorised engine, through the API.
void BM_FactorisedFitTwoIterations(benchmark::State& state) {
  fit_iterations(state, 2, exlatent::Numerics::Factorised);
}
void BM_FactorisedFitTwelveIterations(benchmark::State& state) {
  fit_iterations(state, 12, exlatent::Numerics::Factorised);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < all; t *= 2) b->Arg(t);
  b->Arg(all);
}

BENCHMARK(BM_FitTwoIterations)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitTwelveIterations)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FactorisedFitTwoIterations)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FactorisedFitTwelveIterations)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

// T: N * K^J dependent additions, the part of an iteration that cannot be split.
void BM_TableSum(benchmark::State& state) {
  const std::size_t n = kSubjects * exlatent::pattern_count(kClasses, kDims);
  std::vector<double> table(n, 1.0 / 729.0);
  for (auto _ : state) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total = total + table[i];
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_TableSum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
