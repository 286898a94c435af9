// Fits started at the same time from several host threads, each on several
// workers, give the bits and trace bytes of one fit on one thread: fit()
// shares no state between calls, and the workers of one fit share none but
// what their hand-overs order. Under ThreadSanitizer (the tsan preset) any
// unordered access between them is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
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

}  // namespace
}  // namespace exlatent::testing
