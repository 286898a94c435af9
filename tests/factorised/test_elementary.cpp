// The lane exp and log against the C library: within 2 units in the last
// place over their whole range (subnormal results and arguments included), and
// the special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "factorised/elementary.hpp"

namespace exlatent::factorised {
namespace {

// Distance in representable doubles between two finite doubles of one sign.
std::int64_t ulps_apart(double a, double b) {
  std::int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return ia > ib ? ia - ib : ib - ia;
}

TEST(Elementary, ExpWithinTwoUlpsOverItsRange) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-745.0, 709.7);
  std::int64_t worst = 0;
  double at = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = i < 100000 ? u(rng) : u(rng) / 700.0;  // also near 0, where most values lie
    const double got = exp_of(x), want = std::exp(x);
    if (want < 1e-300) continue;  // subnormal results: absolute check below
    const std::int64_t d = ulps_apart(got, want);
    if (d > worst) worst = d, at = x;
  }
  EXPECT_LE(worst, 2) << "at x = " << at;
  for (double x : {-708.5, -720.0, -740.0, -745.0})
    EXPECT_NEAR(exp_of(x), std::exp(x), 4.94e-324 * 2) << x;  // subnormal results
}

TEST(Elementary, LogWithinTwoUlpsOverItsRange) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> e(-1074.0, 1023.0), m(1.0, 2.0);
  std::int64_t worst = 0;
  double at = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = i < 100000 ? std::ldexp(m(rng), static_cast<int>(e(rng))) : m(rng) * 1.5 - 0.5;
    if (!(x > 0)) continue;
    const double got = log_of(x), want = std::log(x);
    const std::int64_t d = std::signbit(got) == std::signbit(want) ? ulps_apart(got, want) : 1000;
    if (d > worst) worst = d, at = x;
  }
  EXPECT_LE(worst, 2) << "at x = " << at;
}

// The densities' exponential: exp's bits down to x = -708.7 (results about
// the smallest normal double), 0 below (and for -inf).
TEST(Elementary, ExpOfNonPositiveIsExpWhereNormalAndZeroBelow) {
  auto nonpositive = [](double x) { return exp_nonpositive_lanes(lanes_of(x))[0]; };
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-708.7, 0.0);
  for (int i = 0; i < 100000; ++i) {
    const double x = i % 2 ? u(rng) : u(rng) / 700.0;
    const double got = nonpositive(x), want = exp_of(x);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "at x = " << x;
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {0.0, -0.0, -1e-300, -708.39, -708.5, -708.7}) EXPECT_EQ(nonpositive(x), exp_of(x)) << x;
  for (double x : {-708.8, -720.0, -745.0, -746.0, -1e5, -inf}) EXPECT_EQ(nonpositive(x), 0.0) << x;
}

// The densities' cheaper exponential: within its stated relative bound of the
// C library's wherever exp_nonpositive_lanes gives a normal double, and 0
// exactly where that gives 0 (so that a class out of reach adds nothing).
TEST(Elementary, DensityExpWithinItsBoundAndZeroWhereExpOfNonPositiveIs) {
  using V = LanesOf<kBaselineWidth>;
  auto density = [](double x) { return exp_density_lanes(splat<V>(x))[0]; };
  auto nonpositive = [](double x) { return exp_nonpositive_lanes(splat<V>(x))[0]; };
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-750.0, 0.0);
  double worst = 0, at = 0;
  for (int i = 0; i < 400000; ++i) {
    const double x = i % 4 == 0 ? u(rng) : i % 4 == 1 ? u(rng) / 750.0 : i % 4 == 2 ? u(rng) / 20.0 : -708.0 - u(rng) / 100.0;
    const double got = density(x), base = nonpositive(x);
    if (base == 0.0) {
      ASSERT_EQ(got, 0.0) << "at x = " << x;
      continue;
    }
    const double err = std::fabs(got - std::exp(x)) / std::exp(x);
    if (err > worst) worst = err, at = x;
  }
  EXPECT_LE(worst, kDensityExpRelativeError) << "at x = " << at;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(density(0.0), 1.0);
  EXPECT_EQ(density(-0.0), 1.0);
  for (double x : {-708.8, -745.0, -746.0, -1e5, -1e300, -inf}) EXPECT_EQ(density(x), 0.0) << x;
}

TEST(Elementary, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(exp_of(0.0), 1.0);
  EXPECT_EQ(exp_of(-inf), 0.0);
  EXPECT_EQ(exp_of(-800.0), 0.0);
  EXPECT_EQ(exp_of(inf), inf);
  EXPECT_EQ(exp_of(710.0), inf);
  EXPECT_TRUE(std::isnan(exp_of(nan)));
  EXPECT_EQ(log_of(1.0), 0.0);
  EXPECT_EQ(log_of(0.0), -inf);
  EXPECT_EQ(log_of(inf), inf);
  EXPECT_TRUE(std::isnan(log_of(-1.0)));
  EXPECT_TRUE(std::isnan(log_of(nan)));
  EXPECT_NEAR(log_of(4.9406564584124654e-324), std::log(4.9406564584124654e-324), 1e-12);
}

}  // namespace
}  // namespace exlatent::factorised
