// The three per-subject sums of the maximisation step: nest_of_mu_jj_num_k,
// nest_of_mu_jj_den_k and nest_of_sigma_jj_num_k.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "exlatent.h"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

using CellSumFn = double (*)(const int*, const int*, const int*, const int*, const int*,
                             const int*, const int*, int*, const double*, const double*,
                             const double*, const double*, const double*);

// A call with n_subj, pi_diag and sigma2 null: no sum reads them.
struct Sums {
  int n_class, n_dim;
  std::vector<double> ez, x, mu;

  double call(CellSumFn fn, int subj, int level, int dim, int cls, int* pattern,
              const double* x_or_null, const double* mu_or_null) const {
    return fn(nullptr, &n_class, &n_dim, &subj, &level, &dim, &cls, pattern, ez.data(), nullptr,
              x_or_null, mu_or_null, nullptr);
  }
  double num(int subj, int level, int dim, int cls, int* p) const {
    return call(nest_of_mu_jj_num_k, subj, level, dim, cls, p, x.data(), nullptr);
  }
  double den(int subj, int level, int dim, int cls, int* p) const {
    return call(nest_of_mu_jj_den_k, subj, level, dim, cls, p, nullptr, nullptr);
  }
  double var(int subj, int level, int dim, int cls, int* p) const {
    return call(nest_of_sigma_jj_num_k, subj, level, dim, cls, p, x.data(), mu.data());
  }
};

TEST(CellSums, EveryLeafFormsItsOwnProductAndLevelsNest) {
  // K = 2, J = 2, dimension 1 held at class 1: the leaves (1,0) and (1,1),
  // positions 2 and 3 of the row. The values make xv * (e2 + e3) differ
  // from e3 * xv + e2 * xv, and likewise for the variance numerator.
  Sums s{2, 2, {9, 9, 0.42, 0.03}, {-1.7, 5.0}, {7.0, 1.1, 7.0, 7.0}};
  const double e2 = 0.42, e3 = 0.03, xv = -1.7, dev = xv - 1.1;
  Guarded<int> p(2, 0);
  const double num = s.num(1, 1, 1, 1, p.data());
  EXPECT_EQ(bits_of(num), bits_of((e3 * xv + (e2 * xv + 0.0)) + 0.0));
  ASSERT_NE(bits_of(num), bits_of(xv * (e2 + e3)));
  EXPECT_EQ(bits_of(s.den(1, 1, 1, 1, p.data())), bits_of((e3 + (e2 + 0.0)) + 0.0));
  EXPECT_EQ(bits_of(s.var(1, 1, 1, 1, p.data())),
            bits_of(((e3 * dev) * dev + ((e2 * dev) * dev + 0.0)) + 0.0));

  Sums v{2, 2, {9, 9, 0.84, 0.56}, {0.9, 5.0}, {7.0, -1.9, 7.0, 7.0}};
  const double d = 0.9 + 1.9;
  const double var = v.var(1, 1, 1, 1, p.data());
  EXPECT_EQ(bits_of(var), bits_of(((0.56 * d) * d + ((0.84 * d) * d + 0.0)) + 0.0));
  ASSERT_NE(bits_of(var), bits_of((0.56 + 0.84) * (d * d)));
  EXPECT_TRUE(p.guards_intact());
}

TEST(CellSums, HoldTheLastDimensionOfThreeClasses) {
  // K = 3, J = 2, dimension 2 held at class 2: patterns (0,2), (1,2), (2,2),
  // positions 2, 5, 8 of row 2 (offset 9).
  std::vector<double> ez(18);
  for (int i = 0; i < 18; ++i) ez[i] = 0.05 * (i + 1);
  Sums s{3, 2, ez, {0.0, 0.0, 0.7, -2.3}, {0, 0, 0, 0, 0, 0.4}};
  Guarded<int> p(2, 0);
  const double xv = -2.3, dev = xv - 0.4;
  const double e[3] = {ez[9 + 2], ez[9 + 5], ez[9 + 8]};
  auto nest = [&](auto leaf) {
    double total = 0.0;
    for (int k = 0; k < 3; ++k) total = (leaf(e[k]) + 0.0) + total;
    return total;
  };
  EXPECT_EQ(bits_of(s.num(2, 1, 2, 2, p.data())), bits_of(nest([&](double v) { return v * xv; })));
  EXPECT_EQ(p.values(), (std::vector<int>{2, 2}));
  EXPECT_EQ(bits_of(s.den(2, 1, 2, 2, p.data())), bits_of(nest([](double v) { return v; })));
  EXPECT_EQ(bits_of(s.var(2, 1, 2, 2, p.data())),
            bits_of(nest([&](double v) { return (v * dev) * dev; })));
}

TEST(CellSums, AClassOutOfRangeMatchesNothingAndReadsNothing) {
  // Everything the call could read is NaN; the result 0.0 proves it read none
  // of it, and the entries from dim - 1 on keep their values.
  const double nan = poison();
  Sums s{3, 3, std::vector<double>(54, nan), std::vector<double>(6, nan),
         std::vector<double>(9, nan)};
  for (int cls : {-1, 3, 1000}) {
    for (int level = 1; level <= 2; ++level) {
      for (auto fn : {nest_of_mu_jj_num_k, nest_of_mu_jj_den_k, nest_of_sigma_jj_num_k}) {
        Guarded<int> p{0, 1, 1};
        const double r = s.call(fn, 2, level, 2, cls, p.data(), s.x.data(), s.mu.data());
        EXPECT_EQ(bits_of(r), bits_of(0.0)) << cls << " " << level;
        EXPECT_EQ(p[1], 1);
        EXPECT_EQ(p[2], 1);
        EXPECT_EQ(p[0], level == 1 ? 2 : 0);  // level 1 went through every class
      }
    }
  }
}

TEST(CellSums, StartedPastTheHeldDimensionSumAllCompletions) {
  // K = 2, J = 3, dimension 1 "held" at class 0 but the call starts at level
  // 2 with class 1 in the prefix: the sum runs over (1,*,*), positions 4..7.
  std::vector<double> ez(8);
  for (int i = 0; i < 8; ++i) ez[i] = 0.1 * (i + 1);
  Sums s{2, 3, ez, {1.5, 0, 0}, {-0.5, 9, 9, 9, 9, 9}};
  Guarded<int> p{1, 0, 0};
  const double expected = ((ez[7] + (ez[6] + 0.0)) + ((ez[5] + (ez[4] + 0.0)) + 0.0));
  EXPECT_EQ(bits_of(s.den(1, 2, 1, 0, p.data())), bits_of(expected));
  EXPECT_EQ(p.values(), (std::vector<int>{1, 1, 1}));
  // Past the last level: the one leaf of the caller's pattern; the variance
  // numerator still takes the mean of (dim, cls).
  Guarded<int> leaf{1, 0, 1};
  const double dev = 1.5 - (-0.5);
  EXPECT_EQ(bits_of(s.var(1, 4, 1, 0, leaf.data())), bits_of((ez[5] * dev) * dev));
  EXPECT_EQ(leaf.values(), (std::vector<int>{1, 0, 1}));
}

TEST(CellSums, SmallestShapes) {
  // J = 1: one leaf, the class itself.
  Sums one_dim{3, 1, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {2.0, -3.0}, {0, 0, 0}};
  Guarded<int> p(1);
  EXPECT_EQ(bits_of(one_dim.den(2, 1, 1, 1, p.data())), bits_of(0.5 + 0.0));
  EXPECT_EQ(bits_of(one_dim.num(2, 1, 1, 1, p.data())), bits_of(0.5 * -3.0 + 0.0));
  // K = 1: one pattern, n_pattern 1, position subj - 1.
  Sums one_class{1, 3, {0.25, 0.75}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
  Guarded<int> q(3);
  EXPECT_EQ(bits_of(one_class.den(2, 1, 2, 0, q.data())), bits_of(0.75));
}

}  // namespace
