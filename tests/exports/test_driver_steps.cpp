// What the drivers' steps read and write: the sign step, the arguments a
// mode does not read, and the data that each order's steps see.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/driver_cases.hpp"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

const Driver kDrivers[] = {Driver::ExpectationFirst, Driver::MaximisationFirst};

// The sign step's three tests, in their order.
void apply_sign_code(int code, double& mu, double& sigma2) {
  if (code == -1 && mu > 0) mu = 0;
  if (code == 0) {
    mu = 0;
    sigma2 = 1.0;
  }
  if (code == 1 && mu < 0) mu = 0;
}

TEST(SignStep, CodesMinusOneZeroOneAndOthers) {
  // One iteration with codes that change nothing (2) against the same
  // iteration with every kind of code: before the sign step the two fits are
  // identical, afterwards each cell follows its code.
  for (Driver d : kDrivers) {
    SCOPED_TRACE(d == Driver::ExpectationFirst ? "expectation first" : "maximisation first");
    FitCase free_fit = wider_fit(d, 1, 1);
    free_fit.run();
    const std::vector<int> codes{-1, 0, 1, 2, -2, 7, 1, -1, 0};
    FitCase coded = wider_fit(d, 1, 1);
    coded.sign_code = codes;
    coded.run();
    int changed = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      double mu = free_fit.mu[i], sigma2 = free_fit.sigma2[i];
      apply_sign_code(codes[i], mu, sigma2);
      changed += bits_of(mu) != bits_of(free_fit.mu[i]);
      EXPECT_EQ(bits_of(coded.mu[i]), bits_of(mu)) << "cell " << i;
      EXPECT_EQ(bits_of(coded.sigma2[i]), bits_of(sigma2)) << "cell " << i;
    }
    EXPECT_GE(changed, 3);  // the case exercises the rules, not only code 2
    // The table of this iteration came from the means before the sign step.
    EXPECT_EQ(bits_of(coded.ez), bits_of(free_fit.ez));
    EXPECT_EQ(bits_of(coded.pi_diag), bits_of(free_fit.pi_diag));
  }
}

TEST(SignStep, AMeanOfZeroStaysAsItIsEvenWithItsSign) {
  // Maximisation first, from a table with negative entries: observations of
  // 0 on dimension 1 give A = +0, and B < 0 for class 0, so the new mean is
  // -0.0. The strict tests of codes -1 and 1 leave it; code 0 writes +0.
  for (int code : {-1, 0, 1, 2}) {
    SCOPED_TRACE("code " + std::to_string(code));
    FitCase c = small_fit(Driver::MaximisationFirst, 1, 1);
    for (int s = 0; s < 4; ++s) c.x[s * 2] = 0.0;
    for (int s = 0; s < 4; ++s) c.ez[s * 4 + 0] = c.ez[s * 4 + 1] = -0.3;
    c.sign_code = {code, code, 2, 2};
    c.run();
    ASSERT_GE(c.converged, 0);
    EXPECT_EQ(bits_of(c.mu[0]), bits_of(code == 0 ? 0.0 : -0.0));
    EXPECT_EQ(bits_of(c.mu[1]), bits_of(0.0));
  }
}

TEST(SignStep, ACodeZeroCellReturnsMeanZeroVarianceOne) {
  for (Driver d : kDrivers) {
    FitCase c = wider_fit(d, 1, 3);
    c.sign_code.assign(9, 2);
    c.sign_code[4] = 0;
    c.run();
    EXPECT_EQ(bits_of(c.mu[4]), bits_of(0.0));
    EXPECT_EQ(bits_of(c.sigma2[4]), bits_of(1.0));
  }
}

TEST(DriverArguments, UnconstrainedModeDoesNotReadSignCode) {
  for (Driver d : kDrivers) {
    FitCase with_codes = wider_fit(d, 0, 2);
    with_codes.sign_code.assign(9, 0);
    FitCase without = wider_fit(d, 0, 2);
    without.sign_code.clear();  // passed as a null pointer
    EXPECT_EQ(without.run(), with_codes.run());
    EXPECT_EQ(bits_of(without.mu), bits_of(with_codes.mu));
  }
}

TEST(DriverArguments, TheExpectationFirstDriverDoesNotReadTheStartingTable) {
  for (int constrain : {0, 1}) {
    FitCase zeros = small_fit(Driver::ExpectationFirst, constrain, 3);
    FitCase poisoned = small_fit(Driver::ExpectationFirst, constrain, 3);
    poisoned.ez.assign(poisoned.ez.size(), poison());
    poisoned.pattern = {-77, 1000};
    EXPECT_EQ(poisoned.run(), zeros.run());
    EXPECT_EQ(bits_of(poisoned.ez), bits_of(zeros.ez));
    EXPECT_EQ(bits_of(poisoned.loglik), bits_of(zeros.loglik));
  }
}

TEST(DriverArguments, ConstrainedWithoutEffectiveCodesFitsAsUnconstrained) {
  // The two forms of the diagonal correction agree in exact arithmetic, so
  // the fits agree up to rounding; only the traces differ.
  FitCase constrained = converging_fit(Driver::ExpectationFirst, 1, 6, 0.0);
  FitCase unconstrained = converging_fit(Driver::ExpectationFirst, 0, 6, 0.0);
  constrained.run();
  unconstrained.run();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(constrained.mu[i], unconstrained.mu[i], 1e-12);
    EXPECT_NEAR(constrained.sigma2[i], unconstrained.sigma2[i], 1e-12);
  }
  EXPECT_NEAR(constrained.loglik, unconstrained.loglik, 1e-10);
}

// Splits an unconstrained trace of one iteration into the starting T3 lines,
// the iteration's T4, T7 and T8 lines, and the rest.
struct UnconstrainedTrace {
  std::string start, updates, rest;
};

UnconstrainedTrace split(const FitCase& c, const std::string& text) {
  const auto lines = lines_of(text);
  const std::size_t N = c.n_subj, K = c.n_class, cells = c.n_dim * c.n_class;
  const std::size_t updates = K + 2 * cells * (N + 1);
  UnconstrainedTrace t;
  for (std::size_t i = 0; i < lines.size(); ++i)
    (i < N ? t.start : i < N + updates ? t.updates : t.rest) += lines[i];
  return t;
}

TEST(MaximisationFirst, TheFirstIterationDoesNotDependOnTheStartingParameters) {
  auto other_start = [](FitCase c) {
    c.mu = {-3.0, 2.5, 0.5, -0.5};
    c.sigma2 = {2.0, 0.3, 0.7, 4.0};
    c.pi_diag = {0.1, 0.6};
    c.delta = 0.15;
    return c;
  };
  // Constrained: the same fit except for T1 (and the first convergence test).
  {
    FitCase a = small_fit(Driver::MaximisationFirst, 1, 2);
    FitCase b = other_start(a);
    const auto ta = lines_of(a.run()), tb = lines_of(b.run());
    EXPECT_NE(ta[0], tb[0]);
    EXPECT_EQ(std::vector<std::string>(ta.begin() + 1, ta.end()),
              std::vector<std::string>(tb.begin() + 1, tb.end()));
    EXPECT_EQ(bits_of(a.ez), bits_of(b.ez));
    EXPECT_EQ(bits_of(a.mu), bits_of(b.mu));
    EXPECT_EQ(bits_of(a.loglik), bits_of(b.loglik));
  }
  // Unconstrained: the same updates, but the first diagonal correction
  // divides by the starting likelihoods, so the tables differ on the
  // diagonal and only there.
  {
    FitCase a = small_fit(Driver::MaximisationFirst, 0, 1);
    FitCase b = other_start(a);
    const auto ta = split(a, a.run()), tb = split(b, b.run());
    EXPECT_NE(ta.start, tb.start);
    EXPECT_EQ(ta.updates, tb.updates);
    EXPECT_EQ(bits_of(a.mu), bits_of(b.mu));
    EXPECT_EQ(bits_of(a.sigma2), bits_of(b.sigma2));
    EXPECT_EQ(bits_of(a.pi_diag), bits_of(b.pi_diag));
    EXPECT_EQ(bits_of(a.delta), bits_of(b.delta));
    for (int q = 0; q < 16; ++q) {
      const bool diagonal = q % 4 == 0 || q % 4 == 3;
      if (diagonal) EXPECT_NE(bits_of(a.ez[q]), bits_of(b.ez[q])) << q;
      else EXPECT_EQ(bits_of(a.ez[q]), bits_of(b.ez[q])) << q;
    }
  }
}

TEST(MaximisationFirst, FirstWeightsDivideByTheSumOfTheHostsTable) {
  // A table of all ones: the divisor is N * K^J and every first weight,
  // delta included, is 1 / K^J.
  FitCase c = wider_fit(Driver::MaximisationFirst, 1, 1);
  c.ez.assign(c.ez.size(), 1.0);
  const auto lines = lines_of(c.run());
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lines[2 + k], std::to_string(k) + " 0.037037 \n");
  EXPECT_EQ(bits_of(c.pi_diag[0]), bits_of(3.0 / 81.0));
  // delta = (1 - S) / (27 - 3), S the sum of three such weights
  const double w = 3.0 / 81.0;
  EXPECT_EQ(bits_of(c.delta), bits_of((1 - ((0.0 + w) + w + w)) / 24.0));
}

}  // namespace
