// The product background prior of the non-diagonal patterns: its
// maximisation step against a direct numerical maximisation, one EM step
// against enumeration of every pattern, the exchangeable model as the case
// w = 1/K, a likelihood that never falls, and the recovery of subjects that
// are up in a few of many dimensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "factorised/background.hpp"
#include "factorised/factorised.hpp"
#include "factorised/fixture.hpp"

namespace exlatent::testing {
namespace {

using Weights = std::vector<double>;

// Maximises a function of the weights by coordinate ascent over theta =
// log w (golden-section search on one theta at a time), with no derivative:
// a method that shares nothing with the engine's.
Weights direct_maximum(std::size_t K, const std::function<double(const Weights&)>& objective) {
  std::vector<double> theta(K, 0.0);
  auto weights = [&](const std::vector<double>& th) {
    const double top = *std::max_element(th.begin(), th.end());
    Weights w(K);
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) sum += w[k] = std::exp(th[k] - top);
    for (double& v : w) v /= sum;
    return w;
  };
  double best = objective(weights(theta));
  const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
  for (int sweep = 0; sweep < 3000; ++sweep) {
    const double before = best;
    for (std::size_t k = 0; k < K; ++k) {
      auto at = [&](double v) {
        std::vector<double> th = theta;
        th[k] = v;
        return objective(weights(th));
      };
      double lo = theta[k] - 8.0, hi = theta[k] + 8.0;
      double a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
      double fa = at(a), fb = at(b);
      for (int i = 0; i < 90; ++i) {
        if (fa < fb) {
          lo = a, a = b, fa = fb, b = lo + golden * (hi - lo), fb = at(b);
        } else {
          hi = b, b = a, fb = fa, a = hi - golden * (hi - lo), fa = at(a);
        }
      }
      const double v = 0.5 * (lo + hi), fv = at(v);
      if (fv > best) theta[k] = v, best = fv;
    }
    if (sweep > 10 && best - before <= 1e-16 * std::fabs(best)) break;
  }
  return weights(theta);
}

// sum_k c[k] log w[k] - M log(1 - sum_k w[k]^J), with the C library.
double objective_of(const std::vector<double>& c, double M, std::size_t J, const Weights& w) {
  double diagonal_share = 0, f = 0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    diagonal_share += std::pow(w[k], static_cast<double>(J));
    if (c[k] > 0) f += c[k] * std::log(w[k]);
  }
  return f - M * std::log(1.0 - diagonal_share);
}

double largest_difference(const Weights& a, const Weights& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.size(); ++k) d = std::max(d, std::fabs(a[k] - b[k]));
  return d;
}

// ---- The maximisation step alone ------------------------------------------

struct StepCase {
  const char* name;
  Weights share;  // c / sum c; c = share * M * J (every pattern has J dimensions)
  double M;
  std::size_t J;
  Weights exact;  // the known maximiser, where there is one in closed form
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StepCase> kStepCases = {
    // K = 2, J = 3: Z = 3 w0 w1, so F = (c0 - M) log w0 + (c1 - M) log w1
    // and w[k] = c[k] / M - 1: (0.9, 0.1) for c = (1.9, 1.1) M.
    {"K2_J3_closed_form", {1.9 / 3.0, 1.1 / 3.0}, 50.0, 3, {0.9, 0.1}},
    // A pattern has at most J - 1 dimensions in one class, so no share can
    // exceed (J - 1) / J.
    {"K3_J2", {0.4, 0.35, 0.25}, 100.0, 2, {}},
    // The dominant class above J^(-1/(J-1)), on the upper root of w - w^J.
    {"K3_J4_dominant", {0.05, 0.72, 0.23}, 400.0, 4, {}},
    {"K3_J30_dominant", {0.03, 0.92, 0.05}, 300.0, 30, {}},
    {"K3_J49_dominant", {0.02, 0.95, 0.03}, 2000.0, 49, {}},
    {"K5_J3", {0.1, 0.2, 0.3, 0.25, 0.15}, 80.0, 3, {}},
    {"K4_J6_one_class_unused", {0.0, 0.5, 0.3, 0.2}, 60.0, 6, {}},
    // Every share^(J-1) vanishes: the shares themselves.
    {"K3_J1000_shares", {0.2, 0.5, 0.3}, 1000.0, 1000, {0.2, 0.5, 0.3}},
};

class BackgroundStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(BackgroundStep, MaximisesTheObjective) {
  const StepCase& sc = GetParam();
  const std::size_t K = sc.share.size();
  fz::NondiagonalCounts counts;
  for (double s : sc.share) counts.class_dimensions.push_back(s * sc.M * static_cast<double>(sc.J));
  counts.subjects = sc.M;
  const auto f = [&](const Weights& w) { return objective_of(counts.class_dimensions, sc.M, sc.J, w); };

  const Weights uniform(K, 1.0 / static_cast<double>(K));
  const Weights w = fz::maximise_background(counts, uniform, sc.J);
  ASSERT_EQ(w.size(), K);
  double sum = 0;
  for (double v : w) {
    EXPECT_GE(v, fz::kLeastBackgroundWeight);
    sum += v;
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);

  const Weights direct = direct_maximum(K, f);
  EXPECT_LT(largest_difference(w, direct), 1e-7);
  // At least as good as the direct search, within the rounding of F and
  // what holding an unused class at the least weight costs the others.
  double total = 0;
  for (double v : counts.class_dimensions) total += v;
  const double floor_cost = total * static_cast<double>(K) * fz::kLeastBackgroundWeight;
  EXPECT_GE(f(w), f(direct) - 1e-13 * std::fabs(f(direct)) - floor_cost);
  if (!sc.exact.empty()) {
    EXPECT_LT(largest_difference(w, sc.exact), 1e-13);
  }

  // Never worse than where it starts, even from the maximum itself.
  for (const Weights& from : {direct, w}) {
    const Weights again = fz::maximise_background(counts, from, sc.J);
    EXPECT_GE(fz::background_objective(counts, again, sc.J), fz::background_objective(counts, from, sc.J));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, BackgroundStep, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where F says nothing about w, the step keeps the weights it was given.
TEST(BackgroundStepKeeps, WeightsWhereTheCountsSayNothing) {
  const Weights from = {0.7, 0.3};
  struct Keep {
    const char* why;
    fz::NondiagonalCounts counts;
    std::size_t J;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Keep> cases = {
      {"K = 2, J = 2: every pattern has one dimension in each class", {{50.0, 50.0}, 50.0}, 2},
      {"no non-diagonal subject", {{0.0, 0.0}, 0.0}, 5},
      {"counts not finite", {{nan, 10.0}, 5.0}, 5},
      {"counts of another class count", {{1.0, 2.0, 3.0}, 2.0}, 3},
  };
  for (const Keep& k : cases) EXPECT_EQ(fz::maximise_background(k.counts, from, k.J), from) << k.why;
}

// ---- One EM step against enumeration ---------------------------------------

struct EnumerationCase {
  const char* name;
  std::size_t n, J, K;
  Weights background;  // the starting background
};

void PrintTo(const EnumerationCase& c, std::ostream* os) { *os << c.name; }

const std::vector<EnumerationCase> kEnumerationCases = {
    {"K3_J4", 80, 4, 3, {0.5, 0.3, 0.2}},
    {"K4_J3", 50, 3, 4, {0.1, 0.2, 0.3, 0.4}},
    {"K2_J6", 40, 6, 2, {0.7, 0.3}},
    {"K3_J2", 60, 2, 3, {0.2, 0.5, 0.3}},
    {"K5_J3", 60, 3, 5, {0.3, 0.1, 0.2, 0.25, 0.15}},
};

class BackgroundAgainstEnumeration : public ::testing::TestWithParam<EnumerationCase> {};

// The w part of the expected complete-data log-likelihood, from the
// enumerated posteriors of every non-diagonal pattern and with the
// normaliser summed over those patterns:
//   sum_s sum_P post(s, P) [sum_j log w[P_j] - log sum_Q prod_j w[Q_j]].
struct PatternTotals {
  std::vector<std::vector<int>> patterns;  // the non-diagonal ones
  std::vector<double> posterior;           // summed over subjects
  double objective(const Weights& w) const {
    double normaliser = 0, f = 0, total = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      double prior = 1, log_prior = 0;
      for (int k : patterns[i]) prior *= w[k], log_prior += std::log(w[k]);
      normaliser += prior;
      f += posterior[i] * log_prior;
      total += posterior[i];
    }
    return f - total * std::log(normaliser);
  }
};

TEST_P(BackgroundAgainstEnumeration, OneIteration) {
  const EnumerationCase& c = GetParam();
  const Table t = simulate(31, c.n, c.J, c.K, 0.2);
  const fz::Parameters start = start_values(13, c.J, c.K, 2.5, c.background);
  const Enumerated e = enumerate(t, start);
  PatternTotals totals;
  for (std::size_t q = 0; q < e.n_pattern; ++q) {
    const std::vector<int> P = classes_of(q, c.K, c.J);
    if (std::all_of(P.begin(), P.end(), [&](int k) { return k == P[0]; })) continue;
    double post = 0;
    for (std::size_t s = 0; s < c.n; ++s) post += e.posterior[s * e.n_pattern + q];
    totals.patterns.push_back(P);
    totals.posterior.push_back(post);
  }
  const auto q_of = [&](const Weights& w) { return totals.objective(w); };
  const Weights want_w = direct_maximum(c.K, q_of);
  fz::Parameters want = maximise(t, e, start);  // everything but w
  want.background = want_w;

  const std::vector<int> free_codes(c.J * c.K, 2);
  for (fz::Order order : {fz::Order::ExpectationFirst, fz::Order::MaximisationFirst})
    for (bool constrained : {false, true}) {
      SCOPED_TRACE(std::string(order == fz::Order::ExpectationFirst ? "e-first" : "m-first") +
                   (constrained ? " constrained" : " unconstrained"));
      fz::Parameters p = start;
      fz::Settings s;
      s.order = order;
      s.constrained = constrained;
      s.sign_code = free_codes.data();
      s.max_iter = 1;
      s.tol = 0;
      s.update_background = true;
      const fz::Outcome o = fz::fit(t.problem(), p, s);
      ASSERT_EQ(o.iterations, 1);
      ASSERT_EQ(p.background.size(), c.K);
      EXPECT_LT(largest_difference(p.background, want_w), 1e-7);
      EXPECT_GE(q_of(p.background), q_of(want_w) - 1e-12 * std::fabs(q_of(want_w)));
      for (std::size_t k = 0; k < c.K; ++k) EXPECT_LT(relative_difference(p.pi_diag[k], want.pi_diag[k]), 1e-12);
      EXPECT_LT(relative_difference(p.nondiagonal_mass, want.nondiagonal_mass), 1e-12);
      for (std::size_t i = 0; i < c.J * c.K; ++i) {
        EXPECT_LT(std::fabs(p.mu[i] - want.mu[i]), 1e-12 * (1 + std::fabs(want.mu[i]))) << "cell " << i;
        EXPECT_LT(relative_difference(p.sigma2[i], want.sigma2[i]), 1e-12) << "cell " << i;
      }
      // The likelihood the fit reports is that of its new weights.
      fz::Parameters at_engine_w = want;
      at_engine_w.background = p.background;
      EXPECT_LT(relative_difference(o.loglik, enumerate(t, at_engine_w).loglik), 1e-12);
      EXPECT_GT(o.loglik, enumerate(t, start).loglik);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, BackgroundAgainstEnumeration, ::testing::ValuesIn(kEnumerationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The exchangeable model is the product at w = 1/K ---------------------

struct Shape {
  const char* name;
  std::size_t n, J, K;
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

const std::vector<Shape> kShapes = {
    {"K2_J3", 300, 3, 2}, {"K3_J6", 300, 6, 3}, {"K4_J5", 200, 5, 4}, {"K3_J49", 200, 49, 3}, {"K5_J4", 150, 4, 5},
};

class UniformBackground : public ::testing::TestWithParam<Shape> {};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_P(UniformBackground, EqualsTheExchangeableModelBitForBit) {
  const Shape& sh = GetParam();
  const Table t = simulate(77, sh.n, sh.J, sh.K, 0.1);
  const Weights uniform(sh.K, 1.0 / static_cast<double>(sh.K));
  std::vector<int> codes(sh.J * sh.K, 2);
  for (std::size_t j = 0; j < sh.J; ++j) codes[j * sh.K] = -1;  // a sign step that acts
  for (fz::Order order : {fz::Order::ExpectationFirst, fz::Order::MaximisationFirst})
    for (bool constrained : {false, true}) {
      SCOPED_TRACE(std::string(order == fz::Order::ExpectationFirst ? "e-first" : "m-first") +
                   (constrained ? " constrained" : " unconstrained"));
      fz::Settings s;
      s.order = order;
      s.constrained = constrained;
      s.sign_code = codes.data();
      s.max_iter = 25;
      s.tol = 0;
      std::vector<double> logliks[2];
      fz::Parameters fitted[2];
      fz::Outcome outcome[2];
      for (int product = 0; product < 2; ++product) {
        fitted[product] = start_values(3, sh.J, sh.K, 2.5, product ? uniform : Weights{});
        outcome[product] = fz::fit(t.problem(), fitted[product], s, [&](const fz::PassReport& r) {
          logliks[product].push_back(r.loglik);
          return true;
        });
      }
      EXPECT_EQ(outcome[0].iterations, outcome[1].iterations);
      EXPECT_EQ(outcome[0].first_bad_subject, outcome[1].first_bad_subject);
      EXPECT_TRUE(same_bits(logliks[0], logliks[1]));
      EXPECT_TRUE(same_bits(fitted[0].pi_diag, fitted[1].pi_diag));
      EXPECT_EQ(std::memcmp(&fitted[0].nondiagonal_mass, &fitted[1].nondiagonal_mass, sizeof(double)), 0);
      EXPECT_TRUE(same_bits(fitted[0].mu, fitted[1].mu));
      EXPECT_TRUE(same_bits(fitted[0].sigma2, fitted[1].sigma2));
      EXPECT_TRUE(fitted[0].background.empty());  // not updated: left as given
      EXPECT_TRUE(same_bits(fitted[1].background, uniform));

      // (The unconstrained maximisation-first fit at J = 49 ends at a pass
      // with a subject whose diagonal posterior overflowed, at parameters
      // that cannot be evaluated; its bits were compared above.)
      if (outcome[0].first_bad_subject != fz::kNoSubject) continue;
      fz::Parameters at_uniform = fitted[0];
      at_uniform.background = uniform;
      EXPECT_TRUE(same_bits(fz::subject_logliks(t.problem(), fitted[0]), fz::subject_logliks(t.problem(), at_uniform)));
      std::vector<double> marginals[2];
      for (int product = 0; product < 2; ++product)
        fz::dimension_posteriors(t.problem(), product ? at_uniform : fitted[0],
                                 [&](std::size_t, std::size_t, std::span<const double> v) {
                                   marginals[product].insert(marginals[product].end(), v.begin(), v.end());
                                 });
      EXPECT_TRUE(same_bits(marginals[0], marginals[1]));
      const fz::Summaries a = fz::summaries(t.problem(), fitted[0]), b = fz::summaries(t.problem(), at_uniform);
      EXPECT_EQ(a.best_pattern, b.best_pattern);
      EXPECT_TRUE(same_bits(a.best_posterior, b.best_posterior));
      EXPECT_TRUE(same_bits(a.diagonal_posterior, b.diagonal_posterior));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, UniformBackground, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Simulation under the product prior ------------------------------------

// A diagonal pattern with probability `diagonal_share` (its class drawn from
// `pi`), else a non-diagonal pattern drawn from the product of `w` (draws
// that come out diagonal are drawn again); observations N(mean of class, 1).
struct Simulated {
  Table table;
  std::vector<int> truth;  // N x J classes
};

Simulated simulate_product(std::uint64_t seed, std::size_t n, std::size_t J, const std::vector<double>& means,
                           double diagonal_share, const Weights& pi, const Weights& w) {
  const std::size_t K = means.size();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::discrete_distribution<int> diagonal_class(pi.begin(), pi.end()), background_class(w.begin(), w.end());
  Simulated out{{n, J, K, std::vector<double>(n * J)}, std::vector<int>(n * J)};
  for (std::size_t s = 0; s < n; ++s) {
    int* P = &out.truth[s * J];
    if (u(rng) < diagonal_share) {
      std::fill(P, P + J, diagonal_class(rng));
    } else {
      do {
        for (std::size_t j = 0; j < J; ++j) P[j] = background_class(rng);
      } while (std::all_of(P, P + J, [&](int k) { return k == P[0]; }));
    }
    for (std::size_t j = 0; j < J; ++j) out.table.x[s * J + j] = means[P[j]] + z(rng);
  }
  return out;
}

// ---- The likelihood never falls --------------------------------------------

struct MonotoneCase {
  const char* name;
  std::size_t n, J;
  std::vector<double> means;
  Weights w;
  std::vector<int> codes_of_a_dimension;  // repeated over the dimensions
};

void PrintTo(const MonotoneCase& c, std::ostream* os) { *os << c.name; }

const std::vector<MonotoneCase> kMonotoneCases = {
    {"K2_J3", 600, 3, {-1.5, 1.5}, {0.75, 0.25}, {2, 2}},
    {"K3_J2", 600, 2, {-2.5, 0, 2.5}, {0.2, 0.6, 0.2}, {2, 2, 2}},
    {"K3_J8_sign_codes", 800, 8, {-2.5, 0, 2.5}, {0.1, 0.8, 0.1}, {-1, 0, 1}},
    {"K4_J5", 600, 5, {-3, -1, 1, 3}, {0.1, 0.4, 0.4, 0.1}, {2, 2, 2, 2}},
    {"K3_J30_sign_codes", 600, 30, {-3, 0, 3}, {0.05, 0.9, 0.05}, {-1, 0, 1}},
    {"K3_J1000", 100, 1000, {-3, 0, 3}, {0.1, 0.7, 0.2}, {2, 2, 2}},  // the weights in closed form
};

class BackgroundFit : public ::testing::TestWithParam<MonotoneCase> {};

TEST_P(BackgroundFit, LikelihoodNeverDecreases) {
  const MonotoneCase& c = GetParam();
  const std::size_t K = c.means.size();
  const Weights pi(K, 1.0 / static_cast<double>(K));
  const Simulated sim = simulate_product(101, c.n, c.J, c.means, 0.4, pi, c.w);
  std::vector<int> codes;
  for (std::size_t j = 0; j < c.J; ++j) codes.insert(codes.end(), c.codes_of_a_dimension.begin(), c.codes_of_a_dimension.end());
  struct Mode {
    fz::Order order;
    bool constrained;
  };
  // The orders and modes in which a step is an EM step (in the unconstrained
  // mode of the maximisation-first order the diagonal posteriors are divided
  // by the previous pass's likelihood, so rows need not sum to 1).
  // Nor is it where the sign step acts in the maximisation-first order: the
  // expectation there is taken at the means before the sign step, the
  // likelihood after it. That order gets codes that leave every cell free.
  const std::vector<int> free_codes(c.J * K, 2);
  for (const Mode m : {Mode{fz::Order::ExpectationFirst, false}, Mode{fz::Order::ExpectationFirst, true},
                       Mode{fz::Order::MaximisationFirst, true}}) {
    SCOPED_TRACE(std::string(m.order == fz::Order::ExpectationFirst ? "e-first" : "m-first") +
                 (m.constrained ? " constrained" : " unconstrained"));
    fz::Parameters p = start_values(17, c.J, K, 2.5);
    for (std::size_t j = 0; j < c.J; ++j)
      for (std::size_t k = 0; k < K; ++k) p.mu[j * K + k] = c.means[k] + 0.3 * (p.mu[j * K + k] - class_mean(k, K, 2.5));
    fz::Settings s;
    s.order = m.order;
    s.constrained = m.constrained;
    s.sign_code = m.order == fz::Order::ExpectationFirst ? codes.data() : free_codes.data();
    s.max_iter = 200;
    s.tol = 0;
    s.update_background = true;
    std::vector<double> logliks;
    const fz::Outcome o = fz::fit(sim.table.problem(), p, s, [&](const fz::PassReport& r) {
      logliks.push_back(r.loglik);
      return true;
    });
    EXPECT_EQ(o.first_bad_subject, fz::kNoSubject);
    ASSERT_EQ(logliks.size(), 201u);
    for (std::size_t i = 1; i < logliks.size(); ++i)
      ASSERT_GE(logliks[i], logliks[i - 1] - 1e-9 * std::fabs(logliks[i - 1])) << "iteration " << i;
    // The weights moved from 1/K towards the simulation's.
    ASSERT_EQ(p.background.size(), K);
    EXPECT_LT(largest_difference(p.background, c.w), largest_difference(pi, c.w));
  }
}

INSTANTIATE_TEST_SUITE_P(Simulations, BackgroundFit, ::testing::ValuesIn(kMonotoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Recovery of partial sharing --------------------------------------------

// J = 30, classes down / null / up at -3, 0, 3 with sign codes -1, 0, 1; 90 %
// of the subjects on a diagonal pattern (null 60 %, up and down 15 % each of
// those), 10 % up in a random 3 to 6 dimensions and null in the rest.
// Fitted once under each prior from the same start; calls "up" where the
// per-dimension posterior of the up class exceeds 0.5.
TEST(BackgroundRecovery, FindsSubjectsUpInAFewOfManyDimensions) {
  const std::size_t N = 4000, J = 30, K = 3;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  const double means[K] = {-3.0, 0.0, 3.0};
  Table t{N, J, K, std::vector<double>(N * J)};
  std::vector<int> truth(N * J, 1);
  std::vector<char> partial(N, 0);
  for (std::size_t s = 0; s < N; ++s) {
    int* P = &truth[s * J];
    if (u(rng) < 0.1) {
      partial[s] = 1;
      const std::size_t ups = 3 + rng() % 4;
      std::vector<std::size_t> dims(J);
      for (std::size_t j = 0; j < J; ++j) dims[j] = j;
      std::shuffle(dims.begin(), dims.end(), rng);
      for (std::size_t i = 0; i < ups; ++i) P[dims[i]] = 2;
    } else {
      const double v = u(rng);
      std::fill(P, P + J, v < 0.15 ? 0 : v < 0.3 ? 2 : 1);
    }
    for (std::size_t j = 0; j < J; ++j) t.x[s * J + j] = means[P[j]] + z(rng);
  }

  std::vector<int> codes;
  for (std::size_t j = 0; j < J; ++j) codes.insert(codes.end(), {-1, 0, 1});
  fz::Parameters start;
  start.pi_diag = {0.3, 0.3, 0.3};
  start.nondiagonal_mass = 0.1;
  for (std::size_t j = 0; j < J; ++j) {
    start.mu.insert(start.mu.end(), {-2.0, 0.0, 2.0});
    start.sigma2.insert(start.sigma2.end(), {1.5, 1.0, 1.5});
  }
  struct Result {
    double loglik, bic, sensitivity, false_positive_rate, partial_false_positive_rate;
    fz::Parameters params;
  };
  auto fit_with = [&](bool product) {
    Result r{0, 0, 0, 0, 0, start};
    fz::Settings s;
    s.constrained = true;
    s.sign_code = codes.data();
    s.max_iter = 1000;
    s.tol = 1e-8;
    s.threads = 4;
    s.update_background = product;
    const fz::Outcome o = fz::fit(t.problem(), r.params, s);
    EXPECT_TRUE(o.converged);
    r.loglik = o.loglik;
    // Free parameters: K weights and the mass less one, two per cell with a
    // sign code other than 0, and for the product K - 1 background weights.
    const double n_free = static_cast<double>(K + 2 * 2 * J + (product ? K - 1 : 0));
    r.bic = -2.0 * o.loglik + n_free * std::log(static_cast<double>(N));
    std::size_t up = 0, found = 0, null = 0, called = 0, partial_null = 0, partial_called = 0;
    fz::dimension_posteriors(t.problem(), r.params, [&](std::size_t first, std::size_t count, std::span<const double> v) {
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < J; ++j) {
          const std::size_t s = first + i;
          const bool call = v[(i * J + j) * K + 2] > 0.5;
          if (truth[s * J + j] == 1) {
            ++null, called += call;
            if (partial[s]) ++partial_null, partial_called += call;
          } else if (partial[s] && truth[s * J + j] == 2) {
            ++up, found += call;
          }
        }
    }, 4);
    r.sensitivity = static_cast<double>(found) / static_cast<double>(up);
    r.false_positive_rate = static_cast<double>(called) / static_cast<double>(null);
    r.partial_false_positive_rate = static_cast<double>(partial_called) / static_cast<double>(partial_null);
    return r;
  };
  const Result uniform = fit_with(false), product = fit_with(true);
  for (const Result* r : {&uniform, &product})
    std::printf("%s background: loglik %.3f, BIC %.3f, sensitivity %.4f, false positive rate %.5f "
                "(%.5f among the partial subjects' null cells)\n",
                r == &uniform ? "uniform" : "product", r->loglik, r->bic, r->sensitivity, r->false_positive_rate,
                r->partial_false_positive_rate);
  ASSERT_EQ(product.params.background.size(), K);
  std::printf("fitted background weights %.3g %.4f %.4f\n", product.params.background[0],
              product.params.background[1], product.params.background[2]);

  // Measured: sensitivity 0.768 (uniform 0.215), false positive rate 0.0024
  // (0.0017), BIC 357318 against 363765.
  EXPECT_GT(product.sensitivity, 0.72);
  EXPECT_LT(product.false_positive_rate, 0.004);
  EXPECT_LT(product.partial_false_positive_rate, 0.025);
  EXPECT_GT(product.sensitivity, uniform.sensitivity + 0.4);
  EXPECT_LT(product.bic, uniform.bic - 3000.0);
  // No partial subject was down anywhere; the up class takes about the
  // share of up cells among the non-diagonal subjects' dimensions.
  EXPECT_LT(product.params.background[0], 0.01);
  EXPECT_NEAR(product.params.background[2], 4.5 / 30.0, 0.03);
}

}  // namespace
}  // namespace exlatent::testing
