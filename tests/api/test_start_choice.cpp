// choose_start(): the default start picked among class placements and
// non-diagonal masses. On a table where some subjects are up on one dimension
// only, a fit from the quantile rule settles on a poorer optimum (the up class
// takes those subjects in, the non-diagonal mass goes to 0); the chosen start
// reaches the optimum of a start at the truth. The choice does not depend on
// the thread count, and the start of a large table is that of its sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

constexpr std::size_t J = 4;

Params diagonal_model(double separation, double mass) {
  Params p;
  p.pi_diag = {0.05 * (1 - mass), 0.9 * (1 - mass), 0.05 * (1 - mass)};
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-separation, 0.0, separation});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0, 1.0});
  }
  p.nondiagonal_mass = mass;
  p.delta = delta_of_mass(mass, 3, J);
  return p;
}

// N = 3000 subjects in diagonal patterns (down, null, up everywhere with
// weights 0.05, 0.9, 0.05; classes at -4, 0, 4, variance 1), except every
// 20th subject (5 %), which is up on dimension 1 and null on the others,
// keeping its own noise.
Simulation partial_sharing(std::uint64_t seed) {
  constexpr double separation = 4.0;
  Simulation sim = simulate(3000, diagonal_model(separation, 0.0), seed);
  for (std::size_t s = 0; s < sim.n_subjects; s += 20)
    for (std::size_t j = 0; j < J; ++j) {
      const std::size_t c = s * J + j;
      const double noise = sim.values[c] - (double(sim.patterns[c]) - 1.0) * separation;
      sim.patterns[c] = j == 0 ? 2 : 1;
      sim.values[c] = (double(sim.patterns[c]) - 1.0) * separation + noise;
    }
  return sim;
}

// The partial subjects whose most probable pattern is "up everywhere".
std::size_t partial_called_up(const FitResult& r, std::size_t n_subjects) {
  std::size_t n = 0;
  for (std::size_t s = 0; s < n_subjects; s += 20) {
    bool up = true;
    for (std::size_t j = 0; j < J; ++j) up = up && r.subjects.best_pattern[s * J + j] == 2;
    n += up;
  }
  return n;
}

FitOptions coded_options() {
  FitOptions o;
  o.keep_posterior = false;
  o.max_iter = 5000;
  o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J);
  return o;
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << what;
}

TEST(StartChoice, ReachesTheTruthStartsOptimumWhereTheQuantileRuleIsTrapped) {
  for (const std::uint64_t seed : {1u, 2u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Simulation sim = partial_sharing(seed);
    const Observations data = sim.observations();
    const FitOptions o = coded_options();
    const FitResult at_truth = fit(data, diagonal_model(4.0, 0.05), o);
    const FitResult quantile_rule = fit(data, default_start(data, 3, o.sign_codes), o);
    // The trap this fixture is made to show: far below the truth's optimum,
    // the mass gone, most partial subjects read as up everywhere.
    ASSERT_LT(quantile_rule.loglik, at_truth.loglik - 1.0);
    EXPECT_LT(quantile_rule.params.mass(), 1e-2);
    EXPECT_GT(partial_called_up(quantile_rule, sim.n_subjects), 75u);

    const StartChoice choice = choose_start(data, 3, o);
    ASSERT_EQ(choice.candidates.size(), 4u);
    EXPECT_NE(choice.chosen, 0u);
    EXPECT_EQ(choice.subjects, sim.n_subjects);
    const FitResult chosen = fit(data, choice.start, o);
    EXPECT_GE(chosen.loglik, at_truth.loglik - 0.01);
    EXPECT_GT(chosen.params.mass(), 0.01);
    EXPECT_LT(partial_called_up(chosen, sim.n_subjects), 15u);
  }
}

TEST(StartChoice, TheSameStartOnEveryThreadCount) {
  const Simulation sim = partial_sharing(2);
  FitOptions o = coded_options();
  o.null = NullModel::Empirical;
  o.threads = 1;
  const StartChoice one = choose_start(sim.observations(), 3, o);
  o.threads = 3;
  const StartChoice three = choose_start(sim.observations(), 3, o);
  EXPECT_EQ(one.chosen, three.chosen);
  for (std::size_t i = 0; i < one.candidates.size(); ++i)
    EXPECT_EQ(one.candidates[i].loglik, three.candidates[i].loglik) << one.candidates[i].placement;
  expect_same_bits(one.start.mu, three.start.mu, "means");
  expect_same_bits(one.start.sigma2, three.start.sigma2, "variances");
  expect_same_bits(one.start.pi_diag, three.start.pi_diag, "weights");
}

// A shared fit gathers default_start's sample and chooses on it: the same
// candidates, the same choice, the same start as the whole table's.
TEST(StartChoice, TheStartOfALargeTableIsThatOfItsSample) {
  const std::size_t N = 140001, dims = 2;
  Params model;
  model.pi_diag = {0.1, 0.7, 0.1};
  model.mu = {-3, 0, 3, -3, 0, 3};
  model.sigma2 = {1, 1, 1, 1, 1, 1};
  model.nondiagonal_mass = 0.1;
  model.delta = delta_of_mass(0.1, 3, dims);
  const Simulation sim = simulate(N, model, 3);
  const std::size_t m = default_start_spacing(N);
  ASSERT_GT(m, 1u);
  std::vector<double> sample;
  for (std::size_t s = 0; s < N; s += m) sample.insert(sample.end(), &sim.values[s * dims], &sim.values[s * dims] + dims);
  FitOptions o;
  o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, dims);
  o.null = NullModel::Empirical;
  const StartChoice whole = choose_start(sim.observations(), 3, o);
  const StartChoice part = choose_start(Observations{sample, sample.size() / dims, dims}, 3, o);
  EXPECT_EQ(whole.subjects, part.subjects);
  EXPECT_EQ(whole.chosen, part.chosen);
  for (std::size_t i = 0; i < whole.candidates.size(); ++i)
    EXPECT_EQ(whole.candidates[i].loglik, part.candidates[i].loglik) << whole.candidates[i].placement;
  expect_same_bits(whole.start.mu, part.start.mu, "means");
  expect_same_bits(whole.start.sigma2, part.start.sigma2, "variances");
}

// Without sign codes, at other K, and with a dimension observed in few
// subjects: the chosen start is sound (finite means, positive variances) and
// fits without breakdown.
TEST(StartChoice, SoundCandidatesWithoutCodesAtOtherKAndWithMissingCells) {
  Simulation sim = partial_sharing(4);
  for (std::size_t s = 0; s < sim.n_subjects; ++s)
    if (s % 50 != 0) sim.values[s * J + 3] = std::nan("");
  const Observations data = sim.observations();
  for (const std::size_t K : {2u, 3u, 5u}) {
    SCOPED_TRACE("K = " + std::to_string(K));
    FitOptions o;
    o.keep_posterior = false;
    const StartChoice c = choose_start(data, K, o);
    EXPECT_NE(c.candidates[c.chosen].ending, Ending::NumericalBreakdown);
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t k = 0; k < K; ++k) {
        EXPECT_TRUE(std::isfinite(c.start.mu[j * K + k]));
        EXPECT_GT(c.start.sigma2[j * K + k], 0.0);
      }
    const FitResult r = fit(data, c.start, o);
    EXPECT_NE(r.ending, Ending::NumericalBreakdown);
  }
}

}  // namespace
}  // namespace exlatent::testing
