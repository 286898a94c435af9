// The ways of computing an exact fit give the same bits: any number of
// threads, the posterior table kept or streamed, and sizes beyond the
// exported functions' 32-bit limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same
  // bits agree. The size test comes first, so memcmp never reads past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct TracedFit {
  FitResult result;
  std::string trace;
};

// Options arrive by value, so what one run sets never reaches the next. Each call has its own
// capture file, and its text is read only after fit has returned.
TracedFit run(const Simulation& sim, const Params& start, FitOptions o, unsigned threads, bool keep) {
  CapturedFile trace;
  o.threads = threads;
  o.keep_posterior = keep;
  o.trace = trace.get();
  TracedFit r{fit(sim.observations(), start, o), {}};
  r.trace = trace.text();
  return r;
}

void expect_same_fit(const TracedFit& a, const TracedFit& b) {
  const FitResult &x = a.result, &y = b.result;
  EXPECT_TRUE(same_bits(x.params.pi_diag, y.params.pi_diag));
  // The braces wrap the single double in a vector, so delta gets the same bitwise comparison as
  // the arrays.
  EXPECT_TRUE(same_bits({x.params.delta}, {y.params.delta}));
  EXPECT_TRUE(same_bits(x.params.mu, y.params.mu));
  EXPECT_TRUE(same_bits(x.params.sigma2, y.params.sigma2));
  EXPECT_TRUE(same_bits(x.loglik_history, y.loglik_history));
  EXPECT_EQ(x.iterations, y.iterations);
  EXPECT_EQ(x.ending, y.ending);
  EXPECT_EQ(x.subjects.best_pattern, y.subjects.best_pattern);
  EXPECT_TRUE(same_bits(x.subjects.best_posterior, y.subjects.best_posterior));
  EXPECT_TRUE(same_bits(x.subjects.diagonal_posterior, y.subjects.diagonal_posterior));
  EXPECT_EQ(a.trace, b.trace);
}

struct Case {
  const char* name;
  Order order;
  bool constrained;
  std::size_t K, J;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WaysOfComputing : public ::testing::TestWithParam<Case> {};

TEST_P(WaysOfComputing, ThreadsAndStreamingGiveTheSameBitsAndTrace) {
  const Case c = GetParam();
  const std::size_t N = 61;  // not a multiple of any lane or thread count
  const Simulation sim = simulate(N, true_model(c.K, c.J), 17);
  const std::vector<double> table = start_table(N, pattern_count(c.K, c.J));
  FitOptions o = exact_fit();
  o.order = c.order;
  o.max_iter = 7;
  o.tol = 0.0;
  if (c.constrained) o.sign_codes = sign_codes(c.K, c.J);
  // The table goes only to the order that starts from it; with the expectation-first order fit
  // refuses a start_posterior as invalid input.
  if (c.order == Order::MaximisationFirst) o.start_posterior = table;
  const Params start = rough_start(true_model(c.K, c.J));

  const TracedFit one = run(sim, start, o, 1, true);
  // The kept table has one entry per subject and pattern: with K = 3 and J = 3 that is 61 * 27 =
  // 1647. This one-thread run is the reference for the others.
  ASSERT_EQ(one.result.posterior.size(), N * pattern_count(c.K, c.J));
  const TracedFit threaded = run(sim, start, o, 4, true);
  expect_same_fit(one, threaded);
  EXPECT_TRUE(same_bits(one.result.posterior, threaded.result.posterior));
  for (unsigned threads : {1u, 3u, 0u}) {
    const TracedFit streamed = run(sim, start, o, threads, false);
    // A streamed run has no table to compare, so it is held to the reference through its
    // parameters, history, subject summaries and trace.
    EXPECT_TRUE(streamed.result.posterior.empty());
    expect_same_fit(one, streamed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothOrdersBothModes, WaysOfComputing,
    ::testing::Values(Case{"expectation_first_constrained", Order::ExpectationFirst, true, 3, 3},
                      Case{"expectation_first_unconstrained", Order::ExpectationFirst, false, 2, 4},
                      Case{"maximisation_first_constrained", Order::MaximisationFirst, true, 3, 2},
                      Case{"maximisation_first_unconstrained", Order::MaximisationFirst, false, 4,
                           2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sizes, TableBeyondThirtyTwoBitPositions) {
  // K = 2, J = 21: 2^21 patterns, 1025 subjects, N * K^J = 2^31 + 2^21.
  const std::size_t K = 2, J = 21, N = 1025;
  Params model;
  model.pi_diag = {0.3, 0.3};
  // The two diagonal patterns take 0.3 each, and the other 2^21 - 2 share the remaining 0.4
  // equally, so the weights sum to 1.
  model.delta = 0.4 / static_cast<double>(pattern_count(K, J) - K);
  for (std::size_t j = 0; j < J; ++j) {
    model.mu.insert(model.mu.end(), {-1.0, 1.0});
    model.sigma2.insert(model.sigma2.end(), {1.0, 1.0});
  }
  // Every subject has the same observations, so every subject likelihood is
  // that of a fit of one of them, and the total is their running sum.
  const Simulation one = simulate(1, model, 3);
  std::vector<double> x;
  for (std::size_t s = 0; s < N; ++s) x.insert(x.end(), one.values.begin(), one.values.end());
  FitOptions o = exact_fit();
  o.max_iter = 0;
  // A kept table would need 8 bytes for each of the 2^31 + 2^21 entries, a little over 16 GiB.
  o.keep_posterior = false;
  o.threads = 0;
  const FitResult whole = fit(Observations{x, N, J}, model, o);
  ASSERT_EQ(whole.ending, Ending::IterationCap);
  const double each = fit(one.observations(), model, o).loglik;
  double total = 0.0;
  // Adding 1025 times rounds at every step, as a running sum over subjects does. N * each rounds
  // once and could differ in the last bits, which the exact EXPECT_EQ would report.
  for (std::size_t s = 0; s < N; ++s) total = total + each;
  EXPECT_EQ(whole.loglik, total);
}

}  // namespace
}  // namespace exlatent::testing
