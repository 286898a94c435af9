// One class per dimension: a single pattern, however many dimensions. The
// recursive functions must reach it without one call per dimension on the
// stack (a million dimensions overflowed it), with the results and pattern
// of the literal recursion, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "exlatent.h"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The recursion written out: each level starts at 0.0 and adds its deeper
// results as result + sum; at the held dimension only `cls` is followed.
template <class Leaf>
double literal_sum(int n_class, int n_dim, int level, int* pattern, int dim, int cls, Leaf leaf) {
  if (level > n_dim) return leaf();
  double sum = 0.0;
  for (int i = 0; i < n_class; ++i) {
    if (level == dim && i != cls) continue;
    pattern[level - 1] = i;
    const double result = literal_sum(n_class, n_dim, level + 1, pattern, dim, cls, leaf);
    sum = result + sum;
  }
  return sum;
}

TEST(SingleClassDepth, AMillionDimensions) {
  const int n_subj = 1, n_class = 1, n_dim = 1'000'000, subj = 1, level = 1;
  // Observation at the mean and a variance that makes every factor about 1,
  // so the density neither underflows nor overflows.
  const std::vector<double> x(n_dim, 0.25), mu(n_dim, 0.25), sigma2(n_dim, 1 / 6.2831853);
  const double pi_diag[1] = {0.75}, delta = 0.125;
  std::vector<int> pattern(n_dim, 7);
  const std::vector<int> zeros(n_dim, 0);

  const double d = prod_of(&n_subj, &n_class, &n_dim, &subj, &n_dim, zeros.data(), x.data(),
                           mu.data(), sigma2.data());
  ASSERT_GT(d, 0.5);
  ASSERT_LT(d, 2.0);
  EXPECT_TRUE(same_bits(nest_of_fkeltpart2_k(&n_subj, &n_class, &n_dim, &subj, &level,
                                             pattern.data(), x.data(), mu.data(), sigma2.data()),
                        d));
  EXPECT_EQ(pattern, zeros);

  double ez[1] = {-1.0};
  pattern.assign(n_dim, 7);
  nest_ez_k(&n_subj, &n_class, &n_dim, &subj, &level, pattern.data(), ez, pi_diag, &delta,
            x.data(), mu.data(), sigma2.data());
  EXPECT_TRUE(same_bits(ez[0], (delta * d) / (delta * d + (pi_diag[0] - delta) * d)));
  EXPECT_EQ(pattern, zeros);

  const int dim = n_dim / 2;
  for (int cls : {0, 1}) {
    pattern.assign(n_dim, 7);
    const double den = nest_of_mu_jj_den_k(&n_subj, &n_class, &n_dim, &subj, &level, &dim, &cls,
                                           pattern.data(), ez, pi_diag, x.data(), mu.data(),
                                           sigma2.data());
    EXPECT_TRUE(same_bits(den, cls == 0 ? ez[0] : 0.0)) << "cls " << cls;
    // A class that does not exist stops the walk at the held dimension.
    for (int j = 0; j < n_dim; ++j)
      ASSERT_EQ(pattern[j], cls == 0 || j < dim - 1 ? 0 : 7) << "cls " << cls << ", entry " << j;
  }
}

// Every start level, held dimension and class, with leaves of -0.0, +0.0 and
// NaN: the same bits and the same pattern as the literal recursion.
TEST(SingleClassDepth, SameAsTheLiteralRecursion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int n_subj = 1, subj = 1;
  for (int n_class : {1, 2}) {
    for (int n_dim = 1; n_dim <= 4; ++n_dim) {
      const int n_pattern = static_cast<int>(std::pow(n_class, n_dim));
      for (double e : {-0.0, 0.0, 0.5, nan}) {
        const std::vector<double> ez(n_pattern, e), mu(n_dim * n_class, 0.5);
        const std::vector<double> x(n_dim, -2.0);
        for (int level = 1; level <= n_dim + 1; ++level) {
          for (int dim = 1; dim <= n_dim; ++dim) {
            for (int cls = -1; cls <= n_class; ++cls) {
              if (level > dim && (cls < 0 || cls >= n_class)) continue;  // outside the limits
              std::vector<int> start(n_dim, 0);
              for (int j = level - 1; j < n_dim; ++j) start[j] = 9;
              std::vector<int> ours = start, theirs = start;
              const double got = nest_of_mu_jj_num_k(&n_subj, &n_class, &n_dim, &subj, &level,
                                                     &dim, &cls, ours.data(), ez.data(), nullptr,
                                                     x.data(), mu.data(), nullptr);
              const double want = literal_sum(n_class, n_dim, level, theirs.data(), dim, cls,
                                              [&] { return e * x[dim - 1]; });
              EXPECT_TRUE(same_bits(got, want) || (std::isnan(got) && std::isnan(want)))
                  << "K " << n_class << " J " << n_dim << " e " << e << " level " << level
                  << " dim " << dim << " cls " << cls << ": " << got << " vs " << want;
              EXPECT_EQ(ours, theirs);
            }
          }
        }
      }
    }
  }
}

}  // namespace
