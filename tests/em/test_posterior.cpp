// nest_ez_k: one subject's row of the posterior table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "exlatent.h"
#include "support/guarded.hpp"
#include "support/small_model.hpp"

namespace {

using namespace exlatent_test;

// Runs nest_ez_k on a guarded copy of the model's table (n_subj not read:
// null) and returns the table.
std::vector<double> posterior(SmallModel& m, int subj, int level, Guarded<int>& pattern,
                              bool* guards_ok = nullptr) {
  // The call works on a copy, so m.ez keeps the starting values that the tests compare unwritten
  // positions with.
  Guarded<double> ez(m.ez);
  nest_ez_k(nullptr, &m.n_class, &m.n_dim, &subj, &level, pattern.data(), ez.data(),
            m.pi_diag.data(), &m.delta, m.x.data(), m.mu.data(), m.sigma2.data());
  if (guards_ok) *guards_ok = ez.guards_intact() && pattern.guards_intact();
  return ez.values();
}

double density_of(SmallModel& m, int subj, std::vector<int> pattern) {
  return prod_of(&m.n_subj, &m.n_class, &m.n_dim, &subj, &m.n_dim, pattern.data(), m.x.data(),
                 m.mu.data(), m.sigma2.data());
}

// (delta * d) / (delta * S + D), from the exported parts.
double expected_entry(SmallModel& m, int subj, std::vector<int> p) {
  // D is the diagonal patterns' term and S the sum of the densities over the whole row. The tests
  // compare bits, so the products and the sum below keep one fixed order; an algebraically equal
  // form could round differently.
  const double D = fkeltpart1_k(&m.n_subj, &m.n_class, &m.n_dim, &subj, m.pi_diag.data(),
                                &m.delta, m.x.data(), m.mu.data(), m.sigma2.data());
  std::vector<int> own(m.n_dim);
  int one = 1;
  const double S = nest_of_fkeltpart2_k(&m.n_subj, &m.n_class, &m.n_dim, &subj, &one, own.data(),
                                        m.x.data(), m.mu.data(), m.sigma2.data());
  return (m.delta * density_of(m, subj, p)) / (m.delta * S + D);
}

TEST(PosteriorRow, WritesEveryPatternOfTheSubjectsRowAndNothingElse) {
  SmallModel m(3, 2, 2);
  Guarded<int> pattern(2, 1);
  bool guards_ok = false;
  const auto ez = posterior(m, 2, 1, pattern, &guards_ok);
  EXPECT_TRUE(guards_ok);
  const std::vector<std::vector<int>> patterns{{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // Three subjects with 2^2 = 4 patterns each give 12 positions, and subject 2 owns 4 to 7.
  // Position 6, for example, has q / 4 = 1 and q % 4 = 2, the pattern {1, 0}.
  for (int q = 0; q < 12; ++q) {
    if (q / 4 != 1) {
      EXPECT_EQ(bits_of(ez[q]), bits_of(m.ez[q])) << "row of another subject, position " << q;
    } else {
      EXPECT_EQ(bits_of(ez[q]), bits_of(expected_entry(m, 2, patterns[q % 4]))) << q;
    }
  }
  // The call works in the caller's pattern and leaves it at the last one visited.
  EXPECT_EQ(pattern.values(), (std::vector<int>{1, 1}));
}

TEST(PosteriorRow, FromALaterLevelWritesOnlyThePrefixsCompletions) {
  SmallModel m(2, 3, 3);
  Guarded<int> pattern{2, 0, 0};
  const auto ez = posterior(m, 1, 2, pattern);
  for (int q = 0; q < 27; ++q) {
    const bool completion = q / 9 == 2;  // patterns (2, *, *)
    if (!completion) {
      EXPECT_EQ(bits_of(ez[q]), bits_of(m.ez[q])) << q;
    } else {
      // The base-3 digits of q are the pattern: q = 23 gives 23 / 9 = 2, (23 / 3) % 3 = 1 and 23 %
      // 3 = 2, so {2, 1, 2}.
      EXPECT_EQ(bits_of(ez[q]), bits_of(expected_entry(m, 1, {2, (q / 3) % 3, q % 3}))) << q;
    }
  }
  EXPECT_EQ(pattern.values(), (std::vector<int>{2, 2, 2}));

  // Past the last level: exactly the caller's pattern, which stays.
  Guarded<int> one{1, 2, 0};
  const auto single = posterior(m, 2, 4, one);
  for (int q = 0; q < 54; ++q) {
    // Subject 2's row starts at 27 and {1, 2, 0} adds 1 * 9 + 2 * 3 + 0 = 15, so only position 42
    // changes.
    if (q == 27 + 9 + 6) {
      EXPECT_EQ(bits_of(single[q]), bits_of(expected_entry(m, 2, {1, 2, 0})));
    } else {
      EXPECT_EQ(bits_of(single[q]), bits_of(m.ez[q])) << q;
    }
  }
  EXPECT_EQ(one.values(), (std::vector<int>{1, 2, 0}));
}

TEST(PosteriorRow, DegenerateRows) {
  // delta = 0: every entry is 0, the diagonal ones too.
  {
    SmallModel m(1, 2, 2);
    m.delta = 0.0;
    Guarded<int> pattern(2);
    for (double v : posterior(m, 1, 1, pattern)) EXPECT_EQ(bits_of(v), bits_of(0.0));
  }
  // Every density underflows: 0 / 0 at every position.
  {
    SmallModel m(1, 2, 2);
    m.x = {80.0, 80.0};
    Guarded<int> pattern(2);
    for (double v : posterior(m, 1, 1, pattern)) EXPECT_TRUE(std::isnan(v));
  }
  // One class: one leaf, written at position subj - 1.
  {
    SmallModel m(3, 1, 2);
    Guarded<int> pattern(2);
    const auto ez = posterior(m, 3, 1, pattern);
    const double d = density_of(m, 3, {0, 0});
    // With one pattern S is d itself and D is (pi_diag[0] - delta) * d. The diagonal term carries
    // only the excess over delta, because S has already counted that pattern.
    EXPECT_EQ(bits_of(ez[2]), bits_of((m.delta * d) / (m.delta * d + (m.pi_diag[0] - m.delta) * d)));
    EXPECT_EQ(bits_of(ez[0]), bits_of(m.ez[0]));
    EXPECT_EQ(bits_of(ez[1]), bits_of(m.ez[1]));
  }
}

TEST(PosteriorRow, DoesNotReadNSubjOrOtherSubjectsRows) {
  SmallModel m(3, 2, 2);
  Guarded<int> pattern(2);
  const auto before = posterior(m, 2, 1, pattern);
  // With two dimensions subject 2 owns x[2] and x[3]; the four poisoned entries belong to subjects
  // 1 and 3.
  for (int i : {0, 1, 4, 5}) m.x[i] = poison();
  const auto after = posterior(m, 2, 1, pattern);
  EXPECT_EQ(bits_of(std::vector<double>(before.begin() + 4, before.begin() + 8)),
            bits_of(std::vector<double>(after.begin() + 4, after.begin() + 8)));
}

}  // namespace
