// Numerical breakdown in exact mode and the factorised numerics: a breakdown
// is named and stops the fit; factorised mode agrees with exact mode where
// exact stays finite and stays finite where exact underflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

constexpr std::size_t kFar = 17;  // the subject at z = 60

// 120 subjects from a 3-class model on 3 dimensions; subject 17 (0-based)
// sits at 60 on every dimension, where every pattern density underflows.
Simulation far_subject_data() {
  Simulation sim = simulate(120, true_model(3, 3), 5);
  for (std::size_t j = 0; j < sim.n_dims; ++j) sim.values[kFar * sim.n_dims + j] = 60.0;
  return sim;
}

bool all_finite(const Params& p) {
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  return finite(p.pi_diag) && std::isfinite(p.delta) && finite(p.mu) && finite(p.sigma2);
}

class FarSubject : public ::testing::TestWithParam<bool> {};  // constrained?

TEST_P(FarSubject, ExactModeReportsBreakdownWithSubjectAndIteration) {
  const Simulation sim = far_subject_data();
  const Params start = true_model(3, 3);
  FitOptions o = exact_fit();
  if (GetParam()) o.sign_codes = sign_codes(3, 3);
  CapturedFile trace;
  o.trace = trace.get();
  const FitResult r = fit(sim.observations(), start, o);
  ASSERT_EQ(r.ending, Ending::NumericalBreakdown);
  ASSERT_TRUE(r.breakdown.has_value());
  EXPECT_EQ(r.breakdown->subject, kFar);
  EXPECT_EQ(r.breakdown->iteration, 0);
  EXPECT_NE(r.breakdown->what.find("the likelihood of subject 18 is 0 in iteration 0"),
            std::string::npos)
      << r.breakdown->what;
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 0);
  // No NaN result: the parameters are the start, and there is no table.
  EXPECT_EQ(r.params.mu, start.mu);
  EXPECT_TRUE(r.posterior.empty());
  EXPECT_TRUE(r.subjects.best_pattern.empty());
  ASSERT_EQ(r.loglik_history.size(), 1u);
  EXPECT_EQ(r.loglik_history[0], -HUGE_VAL);
  // The trace stops where the fit did: the starting pass (T1, or T3 for every
  // subject), then the final report (K lines T9, T10, J * K lines T11).
  const std::string text = trace.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            (GetParam() ? 1 : static_cast<long>(sim.n_subjects)) + 3 + 1 + 9);
}

TEST_P(FarSubject, FactorisedModeStaysFinite) {
  const Simulation sim = far_subject_data();
  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.max_iter = 10;
  if (GetParam()) o.sign_codes = sign_codes(3, 3);
  const FitResult r = fit(sim.observations(), true_model(3, 3), o);
  ASSERT_NE(r.ending, Ending::NumericalBreakdown) << r.breakdown->what;
  EXPECT_TRUE(all_finite(r.params));
  EXPECT_TRUE(std::isfinite(r.loglik));
  for (double v : r.loglik_history) EXPECT_TRUE(std::isfinite(v));
  for (double v : r.posterior) ASSERT_TRUE(std::isfinite(v));
  // The far subject belongs to the upper class on every dimension.
  const std::vector<std::uint16_t> far(r.subjects.best_pattern.begin() + kFar * 3,
                                       r.subjects.best_pattern.begin() + kFar * 3 + 3);
  EXPECT_EQ(far, (std::vector<std::uint16_t>{2, 2, 2}));
  EXPECT_GT(r.subjects.best_posterior[kFar], 0.5);
}

TEST(FarSubject, FactorisedModeReportsTheCollapseOfAClassOntoIt) {
  // Unconstrained, the upper class moves onto the far subject alone until its
  // variance is 0: a degenerate maximum of the likelihood, reported as such.
  const Simulation sim = far_subject_data();
  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.max_iter = 200;
  const FitResult r = fit(sim.observations(), true_model(3, 3), o);
  ASSERT_EQ(r.ending, Ending::NumericalBreakdown);
  EXPECT_EQ(r.breakdown->what.rfind("sigma2[dim 1, class 2] = 0 in iteration ", 0), 0u)
      << r.breakdown->what;
  EXPECT_TRUE(all_finite(r.params));
  EXPECT_TRUE(r.subjects.best_pattern.empty());
}

TEST(FarSubject, FactorisedModeGivesTheSameBitsOnAnyThreadCount) {
  const Simulation sim = far_subject_data();
  for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
    for (bool constrained : {true, false}) {
      FitOptions o;
      o.numerics = Numerics::Factorised;
      o.order = order;
      o.max_iter = 6;
      if (constrained) o.sign_codes = sign_codes(3, 3);
      const FitResult one = fit(sim.observations(), true_model(3, 3), o);
      o.threads = 5;
      const FitResult many = fit(sim.observations(), true_model(3, 3), o);
      EXPECT_EQ(one.params.mu, many.params.mu);
      EXPECT_EQ(one.params.sigma2, many.params.sigma2);
      EXPECT_EQ(one.params.pi_diag, many.params.pi_diag);
      EXPECT_EQ(one.params.nondiagonal_mass, many.params.nondiagonal_mass);
      ASSERT_EQ(one.loglik_history.size(), many.loglik_history.size());
      EXPECT_EQ(std::memcmp(one.loglik_history.data(), many.loglik_history.data(),
                            one.loglik_history.size() * sizeof(double)),
                0);
      EXPECT_EQ(one.ending, many.ending);
      EXPECT_EQ(one.posterior, many.posterior);
      EXPECT_EQ(one.subjects.best_pattern, many.subjects.best_pattern);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FarSubject, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "constrained" : "unconstrained"; });

TEST(Breakdown, ParameterLeftNotFiniteNamesTheCell) {
  // Class 1 on dimension 1 is so far from every observation that no subject
  // gives it posterior weight: its mean update is 0 / 0.
  const Simulation sim = simulate(50, true_model(2, 2), 9);
  Params start = true_model(2, 2);
  start.mu[1] = 1e3;
  const FitResult r = fit(sim.observations(), start, exact_fit());
  ASSERT_EQ(r.ending, Ending::NumericalBreakdown);
  EXPECT_FALSE(r.breakdown->subject.has_value());
  EXPECT_EQ(r.breakdown->iteration, 1);
  EXPECT_NE(r.breakdown->what.find("mu[dim 1, class 1] = nan in iteration 1"), std::string::npos)
      << r.breakdown->what;
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.params.mu, start.mu);
  // The starting pass, and the pass where the breakdown showed.
  ASSERT_EQ(r.loglik_history.size(), 2u);
  EXPECT_EQ(r.loglik, r.loglik_history[0]);
}

// |a - b| <= 1e-12 * max(|a|, |b|), exact zeros alike.
void expect_relative(double a, double b, const std::string& what) {
  EXPECT_LE(std::fabs(a - b), 1e-12 * std::max(std::fabs(a), std::fabs(b))) << what << ": " << a
                                                                             << " vs " << b;
}

void expect_relative(const std::vector<double>& a, const std::vector<double>& b,
                     const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) expect_relative(a[i], b[i], what + std::to_string(i));
}

struct AgreementCase {
  const char* name;
  Order order;
  bool constrained;
  std::size_t K, J;
};
void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class FactorisedAgreesWithExact : public ::testing::TestWithParam<AgreementCase> {};

// The two numerics sum in different orders; after 40 iterations they agree
// to rounding. The exact maximisation-first fit starts from the table of the
// starting values, as the factorised one starts from their posteriors.
TEST_P(FactorisedAgreesWithExact, WithinRelativeTolerance) {
  const AgreementCase c = GetParam();
  const std::size_t N = 150;
  const Simulation sim = simulate(N, true_model(c.K, c.J), 21);
  FitOptions o = exact_fit();
  o.order = c.order;
  o.max_iter = 40;
  o.tol = 0.0;
  if (c.constrained) o.sign_codes = sign_codes(c.K, c.J);
  const Params start = rough_start(true_model(c.K, c.J));
  EvaluationOptions first = exact_evaluation();
  first.sign_codes = o.sign_codes;
  first.keep_posterior = true;
  const Evaluation table = posterior(sim.observations(), start, first);
  if (c.order == Order::MaximisationFirst) o.start_posterior = table.posterior;
  const FitResult exact = fit(sim.observations(), start, o);
  o.numerics = Numerics::Factorised;
  o.start_posterior = {};
  const FitResult factorised = fit(sim.observations(), start, o);
  ASSERT_EQ(exact.ending, Ending::IterationCap);
  ASSERT_EQ(factorised.ending, Ending::IterationCap);
  expect_relative(factorised.params.pi_diag, exact.params.pi_diag, "pi_diag");
  expect_relative(factorised.params.delta, exact.params.delta, "delta");
  expect_relative(*factorised.params.nondiagonal_mass, *exact.params.nondiagonal_mass, "mass");
  expect_relative(factorised.params.mu, exact.params.mu, "mu");
  expect_relative(factorised.params.sigma2, exact.params.sigma2, "sigma2");
  expect_relative(factorised.loglik_history, exact.loglik_history, "loglik ");
}

INSTANTIATE_TEST_SUITE_P(
    BothOrdersBothModes, FactorisedAgreesWithExact,
    ::testing::Values(AgreementCase{"expectation_first_constrained", Order::ExpectationFirst, true, 3, 3},
                      AgreementCase{"expectation_first_unconstrained", Order::ExpectationFirst, false, 2, 4},
                      AgreementCase{"maximisation_first_constrained", Order::MaximisationFirst, true, 3, 2},
                      AgreementCase{"maximisation_first_unconstrained", Order::MaximisationFirst, false, 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exlatent::testing
