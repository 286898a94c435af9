// Exact mode of the C++ API against the drivers the hosts call: the same bits
// in every output and the same trace bytes, in both orders and both modes.
#include <gtest/gtest.h>

#include <cstring>

#include "api/fixture.hpp"
#include "exact/numerics.hpp"
#include "exports/fit.hpp"
#include "reference/numerics.hpp"
#include "exlatent.h"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

// Runs one simulated data set through exlatent::fit and then through the driver call on two
// numerics backends, and requires identical bits in the results and identical trace text.
// run_driver gives each backend its own copy of the starting values, which the call overwrites in
// place, so a DriverRun ends up holding outputs. A Case sets the order, constraint, sizes, cap and
// tolerance, and the simulation seed is fixed at 11, so the three runs of a case share their
// input.
struct DriverRun {
  Params params;
  std::vector<double> ez;
  double loglik = 0.0;
  int converged = 0;
  std::string trace;
};

// A driver call over the host's array layout, as a host makes it.
DriverRun run_driver(const Simulation& sim, const Params& start, const FitOptions& o,
                     const numerics::Numerics& backend) {
  // The driver takes its scalars by address, so each needs a local that outlives the call;
  // constrain is derived from whether sign codes are present.
  int n = static_cast<int>(sim.n_subjects), k = static_cast<int>(start.n_classes()),
      j = static_cast<int>(sim.n_dims), level = 1, constrain = o.sign_codes ? 1 : 0,
      max_iter = o.max_iter;
  const std::uint64_t n_pattern = pattern_count(start.n_classes(), sim.n_dims);
  DriverRun r;
  r.params = start;
  // Maximisation first starts from a given posterior, so the caller's table is copied in;
  // otherwise the buffer starts at zero with one cell per subject and pattern, e.g. 25 * 2^3 =
  // 200.
  r.ez = o.order == Order::MaximisationFirst
             ? std::vector<double>(o.start_posterior.begin(), o.start_posterior.end())
             : std::vector<double>(sim.n_subjects * n_pattern, 0.0);
  std::vector<int> pattern(sim.n_dims), codes = o.sign_codes.value_or(std::vector<int>{});
  double tol = o.tol;
  CapturedFile trace;
  // These pointers reach into r and the locals above, so none of those vectors may be resized
  // before run_fit returns.
  const reference::FitArgs args{&n, &k, &j, &level, pattern.data(), r.ez.data(),
                             r.params.pi_diag.data(), &r.params.delta, sim.values.data(),
                             r.params.mu.data(), r.params.sigma2.data(), &r.loglik, &tol,
                             &constrain, codes.data(), &max_iter, &r.converged};
  // The exported drivers are this call on the engine with stdout as the
  // stream; the reference backend composes the building blocks literally.
  exports::run_fit(args, o.order, backend, trace.get());
  r.trace = trace.text();
  return r;
}

// Comparing bytes tells 0.0 from -0.0 and accepts a NaN with the same payload, where == would do
// the opposite on both counts.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b,
                      const char* what) {
  // A failed ASSERT leaves only this helper, so the caller still compares the remaining outputs.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_TRUE(same_bits(a[i], b[i])) << what << "[" << i << "]: " << a[i] << " vs " << b[i];
}

void expect_fit_equals_driver(const FitResult& fit, const DriverRun& d) {
  expect_same_bits(fit.params.pi_diag, d.params.pi_diag, "pi_diag");
  EXPECT_TRUE(same_bits(fit.params.delta, d.params.delta));
  expect_same_bits(fit.params.mu, d.params.mu, "mu");
  expect_same_bits(fit.params.sigma2, d.params.sigma2, "sigma2");
  // Without an iteration an expectation-first fit has no table to return.
  if (fit.iterations == 0 && fit.posterior.empty())
    EXPECT_TRUE(fit.subjects.best_pattern.empty());
  else
    expect_same_bits(fit.posterior, d.ez, "posterior");
  EXPECT_TRUE(same_bits(fit.loglik, d.loglik));
  EXPECT_EQ(fit.converged, d.converged == 1);
}

struct Case {
  const char* name;
  Order order;
  bool constrained;
  std::size_t K, J, N;
  int max_iter;
  double tol;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExactEqualsDriver : public ::testing::TestWithParam<Case> {};

TEST_P(ExactEqualsDriver, SameBitsAndTrace) {
  const Case c = GetParam();
  const Params truth = true_model(c.K, c.J);
  const Simulation sim = simulate(c.N, truth, 11);
  const std::vector<double> table = start_table(c.N, pattern_count(c.K, c.J));
  CapturedFile trace;
  FitOptions o = exact_fit();
  o.order = c.order;
  o.max_iter = c.max_iter;
  o.tol = c.tol;
  if (c.constrained) o.sign_codes = sign_codes(c.K, c.J);
  if (c.order == Order::MaximisationFirst) o.start_posterior = table;
  o.trace = trace.get();
  const Params start = rough_start(truth);

  const FitResult fit = exlatent::fit(sim.observations(), start, o);
  o.trace = nullptr;
  const std::string text = trace.text();
  // Both backends are held to the same fit, so passing also means that they agree with each other.
  for (const numerics::Numerics* backend : {&exact::numerics(), &reference::numerics()}) {
    const DriverRun d = run_driver(sim, start, o, *backend);
    expect_fit_equals_driver(fit, d);
    EXPECT_EQ(text, d.trace);
  }
  EXPECT_EQ(fit.ending, fit.converged ? Ending::Converged : Ending::IterationCap);
  // The history holds the starting value plus one entry per iteration, so a cap of 0 gives size 1;
  // asserting this first keeps back() off an empty vector.
  ASSERT_EQ(fit.loglik_history.size(), static_cast<std::size_t>(fit.iterations) + 1);
  EXPECT_TRUE(same_bits(fit.loglik_history.back(), fit.loglik));
}

// The case names become test name suffixes, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    BothOrdersBothModes, ExactEqualsDriver,
    ::testing::Values(
        Case{"expectation_first_constrained", Order::ExpectationFirst, true, 3, 3, 60, 12, 0.0},
        Case{"expectation_first_unconstrained", Order::ExpectationFirst, false, 2, 3, 25, 5, 0.0},
        Case{"maximisation_first_constrained", Order::MaximisationFirst, true, 3, 2, 50, 12, 0.0},
        Case{"maximisation_first_unconstrained", Order::MaximisationFirst, false, 2, 4, 20, 4,
             0.0},
        Case{"converges_before_cap", Order::ExpectationFirst, true, 2, 3, 80, 500, 1e-6},
        Case{"no_iteration", Order::ExpectationFirst, false, 2, 2, 10, 0, 1e-6},
        Case{"no_iteration_maximisation_first", Order::MaximisationFirst, true, 2, 2, 10, 0,
             1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exlatent::testing
