// fkeltpart1_k and nest_of_fkeltpart2_k: the two parts of a subject's
// likelihood, each summed in the order that fixes its last bits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "exlatent.h"
#include "support/guarded.hpp"
#include "support/small_model.hpp"

namespace {

using namespace exlatent_test;

double density_of(SmallModel& m, int subj, std::vector<int> pattern) {
  return prod_of(&m.n_subj, &m.n_class, &m.n_dim, &subj, &m.n_dim, pattern.data(), m.x.data(),
                 m.mu.data(), m.sigma2.data());
}

double diagonal_part(SmallModel& m, int subj) {
  return fkeltpart1_k(nullptr, &m.n_class, &m.n_dim, &subj, m.pi_diag.data(), &m.delta,
                      m.x.data(), m.mu.data(), m.sigma2.data());
}

double pattern_sum(SmallModel& m, int subj, int level, int* pattern) {
  return nest_of_fkeltpart2_k(nullptr, &m.n_class, &m.n_dim, &subj, &level, pattern, m.x.data(),
                              m.mu.data(), m.sigma2.data());
}

TEST(PatternSum, IsNestedByPrefixForTwoClassesAndTwoDimensions) {
  // Values for which the nested sum and a running sum over the four leaves
  // in index order differ in the last bit.
  SmallModel m(1, 2, 2);
  m.x = {-1.9, 1.3};
  m.mu = {-0.3, 1.0, -2.0, -0.2};
  m.sigma2 = {1.5, 0.7, 1.9, 1.8};
  const double d00 = density_of(m, 1, {0, 0}), d01 = density_of(m, 1, {0, 1}),
               d10 = density_of(m, 1, {1, 0}), d11 = density_of(m, 1, {1, 1});
  const double nested = (d00 + d01) + (d10 + d11);
  ASSERT_NE(bits_of(nested), bits_of(((d00 + d01) + d10) + d11));
  Guarded<int> pattern(2, -1);
  EXPECT_EQ(bits_of(pattern_sum(m, 1, 1, pattern.data())), bits_of(nested));
  EXPECT_EQ(pattern.values(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(pattern.guards_intact());
}

TEST(PatternSum, FromLaterLevelsSumsTheCompletionsOfThePrefix) {
  SmallModel m(2, 3, 3);
  Guarded<int> pattern{2, 1, 0};
  // level J: the K patterns that differ in the last dimension
  const double last = (density_of(m, 2, {2, 1, 0}) + density_of(m, 2, {2, 1, 1})) +
                      density_of(m, 2, {2, 1, 2});
  EXPECT_EQ(bits_of(pattern_sum(m, 2, 3, pattern.data())), bits_of(last));
  EXPECT_EQ(pattern.values(), (std::vector<int>{2, 1, 2}));
  // level J + 1: the density of the caller's pattern, which stays
  EXPECT_EQ(bits_of(pattern_sum(m, 2, 4, pattern.data())),
            bits_of(density_of(m, 2, {2, 1, 2})));
  EXPECT_EQ(pattern.values(), (std::vector<int>{2, 1, 2}));
}

TEST(DiagonalPart, FormsTheWeightDifferenceBeforeMultiplying) {
  // One dimension, one class: (pi - delta) * d, which here differs from
  // pi * d - delta * d.
  SmallModel m(1, 1, 1);
  m.x = {0.3};
  m.mu = {-0.2};
  m.sigma2 = {0.8};
  const double d = density_of(m, 1, {0});
  bool found = false;
  for (double pi = 0.11; pi < 0.9 && !found; pi += 0.013) {
    m.pi_diag = {pi};
    m.delta = 0.037;
    if (bits_of(d * (pi - m.delta)) == bits_of(pi * d - m.delta * d)) continue;
    found = true;
    EXPECT_EQ(bits_of(diagonal_part(m, 1)), bits_of(d * (pi - m.delta) + 0.0));
  }
  EXPECT_TRUE(found);
}

TEST(DiagonalPart, AddsTheClassesInIncreasingOrder) {
  SmallModel m(2, 3, 2);
  double expected = 0.0;
  for (int k = 0; k < 3; ++k) expected = density_of(m, 2, {k, k}) * (m.pi_diag[k] - m.delta) + expected;
  EXPECT_EQ(bits_of(diagonal_part(m, 2)), bits_of(expected));
}

TEST(SubjectLikelihood, EdgeCasesOfThePartsEdgeCaseList) {
  // n_class = 1: one pattern, diagonal.
  {
    SmallModel m(1, 1, 3);
    const double d = density_of(m, 1, {0, 0, 0});
    Guarded<int> pattern(3);
    EXPECT_EQ(bits_of(pattern_sum(m, 1, 1, pattern.data())), bits_of(d));
    EXPECT_EQ(bits_of(diagonal_part(m, 1)), bits_of(d * (m.pi_diag[0] - m.delta) + 0.0));
  }
  // n_dim = 1: every pattern is diagonal.
  {
    SmallModel m(1, 3, 1);
    double sum = 0.0, diag = 0.0;
    for (int k = 0; k < 3; ++k) {
      sum = density_of(m, 1, {k}) + sum;
      diag = density_of(m, 1, {k}) * (m.pi_diag[k] - m.delta) + diag;
    }
    Guarded<int> pattern(1);
    EXPECT_EQ(bits_of(pattern_sum(m, 1, 1, pattern.data())), bits_of(sum));
    EXPECT_EQ(bits_of(diagonal_part(m, 1)), bits_of(diag));
  }
  // delta = 0: the diagonal part is the whole likelihood, sum of pi * d.
  {
    SmallModel m(1, 2, 2);
    m.delta = 0.0;
    const double expected = density_of(m, 1, {1, 1}) * m.pi_diag[1] +
                            (density_of(m, 1, {0, 0}) * m.pi_diag[0] + 0.0);
    EXPECT_EQ(bits_of(diagonal_part(m, 1)), bits_of(expected));
  }
  // Every density underflows: both parts are 0.
  {
    SmallModel m(1, 2, 2);
    m.x = {60.0, -60.0};
    Guarded<int> pattern(2);
    EXPECT_EQ(bits_of(pattern_sum(m, 1, 1, pattern.data())), bits_of(0.0));
    EXPECT_EQ(bits_of(diagonal_part(m, 1)), bits_of(0.0));
  }
}

TEST(SubjectLikelihood, NeitherPartReadsOtherSubjectsOrNSubj) {
  SmallModel m(3, 2, 2);
  const double diag = diagonal_part(m, 2);
  Guarded<int> pattern(2);
  const double sum = pattern_sum(m, 2, 1, pattern.data());
  for (int i : {0, 1, 4, 5}) m.x[i] = poison();  // rows of subjects 1 and 3
  EXPECT_EQ(bits_of(diagonal_part(m, 2)), bits_of(diag));
  EXPECT_EQ(bits_of(pattern_sum(m, 2, 1, pattern.data())), bits_of(sum));
}

}  // namespace
