// Fits started at the same time from several host threads, each on several
// workers, give the bits and trace bytes of one fit on one thread: fit()
// shares no state between calls, and the workers of one fit share none but
// what their hand-overs order. Under ThreadSanitizer (the tsan preset) any
// unordered access between them is reported.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct Outcome {
  FitResult result;
  std::string trace;
  std::vector<double> progress;  // the log-likelihood of every pass the callback saw
};

Outcome run(const Simulation& sim, const Params& start, FitOptions o, unsigned threads) {
  CapturedFile trace;
  Outcome out;
  o.threads = threads;
  if (o.numerics == Numerics::Exact) o.trace = trace.get();  // factorised numerics write none
  o.progress = [&](const Progress& p) { out.progress.push_back(p.loglik); };
  out.result = fit(sim.observations(), start, o);
  out.trace = trace.text();
  return out;
}

void expect_same(const Outcome& a, const Outcome& b) {
  const FitResult &x = a.result, &y = b.result;
  EXPECT_TRUE(same_bits(x.params.pi_diag, y.params.pi_diag));
  EXPECT_TRUE(same_bits({x.params.delta}, {y.params.delta}));
  EXPECT_TRUE(same_bits(x.params.mu, y.params.mu));
  EXPECT_TRUE(same_bits(x.params.sigma2, y.params.sigma2));
  EXPECT_TRUE(same_bits(x.loglik_history, y.loglik_history));
  EXPECT_TRUE(same_bits(x.posterior, y.posterior));
  EXPECT_TRUE(same_bits(x.subjects.best_posterior, y.subjects.best_posterior));
  EXPECT_EQ(x.subjects.best_pattern, y.subjects.best_pattern);
  EXPECT_EQ(x.iterations, y.iterations);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_TRUE(same_bits(a.progress, b.progress));
}

struct Case {
  const char* name;
  Numerics numerics;
  Order order;
  bool constrained;
  bool keep;
  std::size_t K, J;
};

TEST(ConcurrentFits, FourHostThreadsOfThreeWorkersEachGiveTheSerialFit) {
  const Case cases[] = {
      {"exact, kept table", Numerics::Exact, Order::ExpectationFirst, true, true, 3, 4},
      {"exact, streamed", Numerics::Exact, Order::ExpectationFirst, true, false, 3, 4},
      {"exact, unconstrained", Numerics::Exact, Order::ExpectationFirst, false, true, 2, 5},
      {"exact, maximisation first, streamed", Numerics::Exact, Order::MaximisationFirst, true,
       false, 3, 3},
      {"factorised", Numerics::Factorised, Order::ExpectationFirst, true, true, 3, 4},
      {"factorised, maximisation first", Numerics::Factorised, Order::MaximisationFirst, false, false, 3, 5},
  };
  constexpr std::size_t kHosts = 4;
  constexpr unsigned kWorkers = 3;
  const std::size_t N = 203;  // several blocks per worker, the last one short
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Simulation sim = simulate(N, true_model(c.K, c.J), 23);
    const std::vector<double> table = start_table(N, pattern_count(c.K, c.J));
    FitOptions o;
    o.numerics = c.numerics;
    o.order = c.order;
    o.keep_posterior = c.keep;
    o.max_iter = 6;
    o.tol = 0.0;
    if (c.constrained) o.sign_codes = sign_codes(c.K, c.J);
    if (c.order == Order::MaximisationFirst && c.numerics == Numerics::Exact) o.start_posterior = table;
    const Params start = rough_start(true_model(c.K, c.J));

    const Outcome serial = run(sim, start, o, 1);
    if (c.numerics == Numerics::Exact) {
      ASSERT_GT(serial.trace.size(), 100u);
    }
    std::vector<Outcome> outcomes(kHosts);
    {
      std::vector<std::jthread> hosts;
      for (std::size_t h = 0; h < kHosts; ++h)
        hosts.emplace_back([&, h] { outcomes[h] = run(sim, start, o, kWorkers); });
    }
    for (const Outcome& concurrent : outcomes) expect_same(serial, concurrent);
  }
}

// Runs fn on a thread of its own bound to the first `cpus` CPUs of this
// process's affinity mask (fewer if the mask has fewer); the workers a fit
// starts there inherit the binding.
template <class Fn>
void on_cpus(std::size_t cpus, Fn fn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t bound;
  CPU_ZERO(&bound);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && static_cast<std::size_t>(taken) < cpus; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &bound);
      ++taken;
    }
  bool bound_ok = false;
  std::thread t([&] {
    bound_ok = sched_setaffinity(0, sizeof bound, &bound) == 0;
    if (bound_ok) fn();
  });
  t.join();
  ASSERT_TRUE(bound_ok);
}

// More threads than CPUs: the threads that lose their core (most of them,
// all the time) must hold up the others only as long as they hold a block,
// and the fit must give the bits of one thread. Each case finishes, or the
// test times out.
TEST(ConcurrentFits, MoreThreadsThanCpusGiveTheSerialFit) {
  struct Oversubscribed {
    const char* name;
    Order order;
    bool constrained;
    bool keep;
    unsigned threads;
    std::size_t cpus;
  };
  const Oversubscribed cases[] = {
      {"16 threads on 1 CPU, kept table", Order::ExpectationFirst, true, true, 16, 1},
      {"16 threads on 2 CPUs, streamed", Order::ExpectationFirst, true, false, 16, 2},
      {"16 threads on 2 CPUs, maximisation first", Order::MaximisationFirst, true, false, 16, 2},
      {"16 threads on 1 CPU, unconstrained", Order::ExpectationFirst, false, true, 16, 1},
      {"3 threads on 2 CPUs", Order::ExpectationFirst, true, false, 3, 2},
      {"2 threads on 2 CPUs, spinning", Order::ExpectationFirst, true, false, 2, 2},
  };
  const std::size_t K = 3, J = 4;
  const std::size_t N = 1003;  // more blocks than the ring holds rows, the last one short
  const Simulation sim = simulate(N, true_model(K, J), 29);
  const std::vector<double> table = start_table(N, pattern_count(K, J));
  const Params start = rough_start(true_model(K, J));
  for (const Oversubscribed& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions o = exact_fit();
    o.order = c.order;
    o.keep_posterior = c.keep;
    o.max_iter = 4;
    o.tol = 0.0;
    if (c.constrained) o.sign_codes = sign_codes(K, J);
    if (c.order == Order::MaximisationFirst) o.start_posterior = table;
    const Outcome serial = run(sim, start, o, 1);
    Outcome crowded;
    on_cpus(c.cpus, [&] { crowded = run(sim, start, o, c.threads); });
    expect_same(serial, crowded);

    // The pass of posterior(), with its rows handed over in subject order.
    EvaluationOptions e = exact_evaluation();
    e.sign_codes = o.sign_codes;
    e.keep_posterior = c.keep;
    e.threads = 1;
    const Evaluation alone = posterior(sim.observations(), start, e);
    Evaluation shared;
    e.threads = c.threads;
    on_cpus(c.cpus, [&] { shared = posterior(sim.observations(), start, e); });
    EXPECT_TRUE(same_bits(alone.subject_likelihood, shared.subject_likelihood));
    EXPECT_TRUE(same_bits(alone.posterior, shared.posterior));
    EXPECT_TRUE(same_bits(alone.subjects.best_posterior, shared.subjects.best_posterior));
    EXPECT_EQ(alone.subjects.best_pattern, shared.subjects.best_pattern);
  }
}

}  // namespace
}  // namespace exlatent::testing
