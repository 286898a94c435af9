// The pattern index, the pattern count and the pattern recursion that the
// five nest_ functions share: what they compute and what they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "exlatent.h"
#include "model/pattern.hpp"
#include "support/guarded.hpp"
#include "support/small_model.hpp"

namespace {

using namespace exlatent_test;

struct IndexCase {
  int n_class, length;
  std::vector<int> pattern;
  int index;
};

TEST(PatternIndex, ReadsThePatternAsABaseKNumber) {
  const IndexCase cases[] = {
      {3, 3, {2, 0, 1}, 19},  {3, 3, {0, 0, 0}, 0},   {3, 3, {1, 1, 1}, 13},
      {3, 3, {2, 2, 2}, 26},  {2, 2, {0, 0}, 0},      {2, 2, {0, 1}, 1},
      {2, 2, {1, 0}, 2},      {2, 2, {1, 1}, 3},      {7, 1, {5}, 5},
      {1, 1, {0}, 0},         {2, 10, std::vector<int>(10, 1), 1023},
      {5, 4, {4, 3, 2, 1}, 4 * 125 + 3 * 25 + 2 * 5 + 1},
  };
  for (const auto& c : cases) {
    Guarded<int> pattern(c.pattern);
    int n_class = c.n_class, length = c.length;
    EXPECT_EQ(index_of(&n_class, &length, pattern.data()), c.index);
    EXPECT_EQ(pattern.values(), c.pattern);  // nothing written
    EXPECT_EQ(n_class, c.n_class);
    EXPECT_EQ(length, c.length);
  }
}

TEST(PatternIndex, AShorterLengthIndexesThePrefixAndReadsNothingPastIt) {
  // Entries past the length hold values that would change any index they
  // entered; the guard elements after the array are not read either.
  Guarded<int> pattern{2, 0, 1, 999999, -999999};
  int n_class = 3;
  for (int length = 1; length <= 3; ++length) {
    const int expected[] = {2, 6, 19};
    EXPECT_EQ(index_of(&n_class, &length, pattern.data()), expected[length - 1]);
  }
  int one = 1, k = 1000;
  EXPECT_EQ(index_of(&k, &one, pattern.data()), 2);  // J = 1: pattern[0] whatever K is
}

TEST(PatternCount, IsTheTruncatedFloatingPointPower) {
  EXPECT_EQ(exlatent::model::pattern_count(2, 10), 1024);
  EXPECT_EQ(exlatent::model::pattern_count(1, 25), 1);
  EXPECT_EQ(exlatent::model::pattern_count(3, 3), 27);
  EXPECT_EQ(exlatent::model::pattern_count(7, 1), 7);
}

// For every recursive function and every start level: the prefix stays, the
// rest is left at K-1 (the held entry of the sums at cls), the caller's level
// is not written, and nothing outside pattern is written.
TEST(PatternRecursion, WhatEachFunctionLeavesInPattern) {
  SmallModel m(2, 3, 3);
  for (int dim = 1; dim <= m.n_dim; ++dim) {
    for (const NestCall& f : nest_calls(dim, 1)) {
      for (int start = 1; start <= m.n_dim + 1; ++start) {
        SCOPED_TRACE(f.name + " dim " + std::to_string(dim) + " level " + std::to_string(start));
        const std::vector<int> prefix{1, 0, 2};
        Guarded<int> pattern(prefix);
        int level = start;
        const SmallModel before = m;
        f.call(m, 2, &level, pattern.data());
        EXPECT_EQ(level, start);
        EXPECT_TRUE(pattern.guards_intact());
        // Only nest_ez_k writes anything but pattern, and only row 2 of ez.
        EXPECT_EQ(bits_of(m.x), bits_of(before.x));
        EXPECT_EQ(bits_of(m.mu), bits_of(before.mu));
        EXPECT_EQ(bits_of(m.sigma2), bits_of(before.sigma2));
        EXPECT_EQ(bits_of(m.pi_diag), bits_of(before.pi_diag));
        const auto row_1 = [](const SmallModel& s) {
          return bits_of(std::vector<double>(s.ez.begin(), s.ez.begin() + s.n_pattern()));
        };
        EXPECT_EQ(row_1(m), row_1(before));
        if (f.name != "nest_ez_k") {
          EXPECT_EQ(bits_of(m.ez), bits_of(before.ez));
        }
        m = before;
        for (int j = 0; j < m.n_dim; ++j) {
          int expected = j < start - 1 ? prefix[j] : m.n_class - 1;
          if (f.held_dim == j + 1 && j >= start - 1) expected = f.held_cls;
          EXPECT_EQ(pattern[j], expected) << "entry " << j;
        }
      }
    }
  }
}

TEST(PatternRecursion, StartedPastTheLastLevelEvaluatesOneLeafOfTheCallersPattern) {
  SmallModel m(1, 2, 2);
  for (const NestCall& f : nest_calls(2, 1)) {
    SCOPED_TRACE(f.name);
    Guarded<int> pattern{1, 0};
    int level = 3;
    const double leaf = f.call(m, 1, &level, pattern.data());
    EXPECT_EQ(pattern.values(), (std::vector<int>{1, 0}));
    if (f.name == "nest_of_fkeltpart2_k") {
      int subj = 1;
      EXPECT_EQ(bits_of(leaf), bits_of(prod_of(&m.n_subj, &m.n_class, &m.n_dim, &subj, &m.n_dim,
                                               pattern.data(), m.x.data(), m.mu.data(),
                                               m.sigma2.data())));
    }
    if (f.name == "nest_of_mu_jj_den_k") {
      EXPECT_EQ(bits_of(leaf), bits_of(m.ez[2]));  // (1, 0) has index 2
    }
  }
}

}  // namespace

namespace {

using namespace exlatent_test;

TEST(PatternRecursion, OneClassOverAMillionDimensionsRunsInBoundedStack) {
  // Inside the limits (one pattern, N * J and J * K far below 2^31), but a
  // recursion one call deep per dimension would overflow the stack.
  int n_subj = 1, n_class = 1, n_dim = 1000000, subj = 1, one = 1;
  const double v = 1.0 / 6.2831853;
  std::vector<double> x(n_dim, 0.25), mu(n_dim, 0.25), sigma2(n_dim, v), pi{0.7}, ez{-1.0};
  std::vector<int> pattern(n_dim, 5);
  double delta = 0.1;
  const std::vector<int> zeros(n_dim, 0);
  const double density = prod_of(&n_subj, &n_class, &n_dim, &subj, &n_dim, zeros.data(),
                                 x.data(), mu.data(), sigma2.data());
  ASSERT_GT(density, 0.5);

  EXPECT_EQ(bits_of(nest_of_fkeltpart2_k(&n_subj, &n_class, &n_dim, &subj, &one, pattern.data(),
                                         x.data(), mu.data(), sigma2.data())),
            bits_of(density + 0.0));
  EXPECT_EQ(pattern, std::vector<int>(n_dim, 0));

  nest_ez_k(&n_subj, &n_class, &n_dim, &subj, &one, pattern.data(), ez.data(), pi.data(), &delta,
            x.data(), mu.data(), sigma2.data());
  const double diagonal = density * (0.7 - delta) + 0.0;
  EXPECT_EQ(bits_of(ez[0]), bits_of((delta * density) / (delta * (density + 0.0) + diagonal)));

  int dim = n_dim / 2, cls = 0;
  EXPECT_EQ(bits_of(nest_of_mu_jj_num_k(&n_subj, &n_class, &n_dim, &subj, &one, &dim, &cls,
                                        pattern.data(), ez.data(), pi.data(), x.data(),
                                        mu.data(), sigma2.data())),
            bits_of(ez[0] * 0.25 + 0.0));
  // A held class that is no class: 0.0, and the entries from dim - 1 on stay.
  std::fill(pattern.begin(), pattern.end(), 3);
  cls = 1;
  EXPECT_EQ(bits_of(nest_of_mu_jj_den_k(&n_subj, &n_class, &n_dim, &subj, &one, &dim, &cls,
                                        pattern.data(), ez.data(), pi.data(), x.data(),
                                        mu.data(), sigma2.data())),
            bits_of(0.0));
  EXPECT_EQ(pattern[dim - 2], 0);
  EXPECT_EQ(pattern[dim - 1], 3);
  EXPECT_EQ(pattern[n_dim - 1], 3);
}

}  // namespace
