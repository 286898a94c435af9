// prod_of: the pattern density, with its constant and its rounding order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "exlatent.h"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

// The density of subject `subj` over the first `length` dimensions. n_subj
// is not read, so the host may pass any address there: null proves it.
double density(int n_class, int n_dim, int subj, int length, const int* pattern,
               const double* x, const double* mu, const double* sigma2) {
  return prod_of(nullptr, &n_class, &n_dim, &subj, &length, pattern, x, mu, sigma2);
}

TEST(PatternDensity, UsesTheEightDigitConstantNotTwoPi) {
  const int pattern[] = {0};
  const double x[] = {0.75}, mu[] = {0.75}, one[] = {1.0};
  const double d = density(1, 1, 1, 1, pattern, x, mu, one);
  EXPECT_EQ(bits_of(d), bits_of(1.0 / std::sqrt(6.2831853)));
  EXPECT_NE(bits_of(d), bits_of(1.0 / std::sqrt(2.0 * M_PI)));

  const double above[] = {1.75};
  EXPECT_EQ(bits_of(density(1, 1, 1, 1, pattern, above, mu, one)),
            bits_of(std::exp(-0.5) / std::sqrt(6.2831853)));
}

TEST(PatternDensity, FactorRoundsTheSquaredDeviationInItsOwnOrder) {
  // q = (((x - m) * 0.5) * (x - m)) / v, e = exp(-q), s = sqrt(v * 6.2831853).
  const double xs[] = {-1.3, 0.1, 2.9, 7.77}, ms[] = {0.4, -0.35, 1.1, 1.0},
               vs[] = {0.3, 1.7, 2.2, 0.05};
  const int pattern[] = {0};
  for (int i = 0; i < 4; ++i) {
    const double q = (((xs[i] - ms[i]) * 0.5) * (xs[i] - ms[i])) / vs[i];
    const double expected = std::exp(-q) / std::sqrt(vs[i] * 6.2831853);
    EXPECT_EQ(bits_of(density(1, 1, 1, 1, pattern, &xs[i], &ms[i], &vs[i])), bits_of(expected));
  }
}

TEST(PatternDensity, TwoDimensionsMultiplyByTheExponentialThenDivideByTheRoot) {
  // Values for which (e2 * (e1 / s1)) / s2 and (e1 / s1) * (e2 / s2) differ
  // in the last bit.
  const int pattern[] = {1, 0};
  const double x[] = {-1.5, 1.4};
  const double mu[] = {9.0, 1.1, -1.0, 9.0};      // rows of K = 2; column 1 then 0
  const double sigma2[] = {9.0, 1.1, 1.1, 9.0};
  auto factor = [](double xv, double m, double v, double& e, double& s) {
    e = std::exp(-((((xv - m) * 0.5) * (xv - m)) / v));
    s = std::sqrt(v * 6.2831853);
  };
  double e1, s1, e2, s2;
  factor(-1.5, 1.1, 1.1, e1, s1);
  factor(1.4, -1.0, 1.1, e2, s2);
  const double in_order = (e2 * (e1 / s1)) / s2;
  ASSERT_NE(bits_of(in_order), bits_of((e1 / s1) * (e2 / s2)));
  EXPECT_EQ(bits_of(density(2, 2, 1, 2, pattern, x, mu, sigma2)), bits_of(in_order));
}

TEST(PatternDensity, ReadsOnlyTheLeadingDimensionsOfItsSubject) {
  // Two subjects, three dimensions, two classes. Everything the call must
  // not read is NaN: the other subject's row, the dimensions past L, the
  // other class's column, the pattern entries past L.
  const double nan = poison();
  const std::vector<double> x{nan, nan, nan, 0.2, -0.4, nan};
  const std::vector<double> mu{0.1, nan, nan, -0.3, nan, nan};
  const std::vector<double> sigma2{0.9, nan, nan, 1.3, nan, nan};
  const int pattern[] = {0, 1, 123456};
  const double d1 = density(2, 3, 2, 1, pattern, x.data(), mu.data(), sigma2.data());
  const double d2 = density(2, 3, 2, 2, pattern, x.data(), mu.data(), sigma2.data());
  EXPECT_FALSE(std::isnan(d1));
  EXPECT_FALSE(std::isnan(d2));
  const double e1 = std::exp(-((((0.2 - 0.1) * 0.5) * (0.2 - 0.1)) / 0.9));
  const double e2 = std::exp(-((((-0.4 + 0.3) * 0.5) * (-0.4 + 0.3)) / 1.3));
  EXPECT_EQ(bits_of(d1), bits_of(e1 / std::sqrt(0.9 * 6.2831853)));
  EXPECT_EQ(bits_of(d2), bits_of((e2 * d1) / std::sqrt(1.3 * 6.2831853)));
}

TEST(PatternDensity, DegenerateValuesFollowIEEEArithmetic) {
  const int pattern[] = {0, 0};
  struct Case {
    double x1, v1, x2, v2;
    bool nan;
    double value;  // when not NaN
  } cases[] = {
      {40.0, 1.0, 0.0, 1.0, false, 0.0},  // exp underflows: the product is 0
      {0.0, 0.0, 0.0, 1.0, true, 0},      // variance +0 on dimension 1
      {0.0, 1.0, 0.3, -1.0, true, 0},     // negative variance on dimension 2
      {0.0, 1.0, 0.3, 0.0, true, 0},      // variance +0 on the last dimension
  };
  for (const auto& c : cases) {
    const double x[] = {c.x1, c.x2}, mu[] = {0.0, 0.0}, sigma2[] = {c.v1, c.v2};
    const double d = density(1, 2, 1, 2, pattern, x, mu, sigma2);
    if (c.nan) EXPECT_TRUE(std::isnan(d)) << d;
    else EXPECT_EQ(bits_of(d), bits_of(c.value));
  }
}

}  // namespace
