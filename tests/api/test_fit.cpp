// What a fit reports beyond the drivers' outputs: recovery of a known model,
// summaries, model counts, progress, several starts, default starts and the
// simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

// Down, null and up classes on every dimension, the null class fixed by its
// sign code at mean 0 and variance 1.
Params three_class_truth(std::size_t J) {
  Params p;
  const std::uint64_t n_pattern = pattern_count(3, J);
  p.pi_diag = {0.25, 0.4, 0.2};
  p.delta = 0.15 / static_cast<double>(n_pattern - 3);
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-2.5 - 0.2 * static_cast<double>(j), 0.0, 3.0});
    p.sigma2.insert(p.sigma2.end(), {0.8, 1.0, 1.3});
  }
  return p;
}

TEST(Recovery, KnownModelFromSimulatedData) {
  const std::size_t N = 5000, J = 3;
  const Params truth = three_class_truth(J);
  const Simulation sim = simulate(N, truth, 2024);
  FitOptions o = exact_fit();
  o.sign_codes = sign_codes(3, J);
  o.tol = 1e-9;
  o.keep_posterior = false;
  const FitResult r = fit(sim.observations(), default_start(sim.observations(), 3, o.sign_codes), o);
  ASSERT_EQ(r.ending, Ending::Converged);
  // Each mean is estimated from about N * 0.3 subjects: standard error near
  // 0.02, so 0.1 is five of them.
  for (std::size_t i = 0; i < truth.mu.size(); ++i) EXPECT_NEAR(r.params.mu[i], truth.mu[i], 0.1) << i;
  for (std::size_t i = 0; i < truth.sigma2.size(); ++i)
    EXPECT_NEAR(r.params.sigma2[i], truth.sigma2[i], 0.15) << i;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.params.pi_diag[k], truth.pi_diag[k], 0.03) << k;
  // The most probable pattern is the true one for most subjects.
  std::size_t right = 0;
  for (std::size_t s = 0; s < N; ++s) right += pattern_index(r.subjects.best_pattern, s, 3, J) == pattern_index(sim.patterns, s, 3, J);
  EXPECT_GT(static_cast<double>(right) / static_cast<double>(N), 0.85);
  // EM never lowers the log-likelihood.
  for (std::size_t i = 1; i < r.loglik_history.size(); ++i)
    EXPECT_GE(r.loglik_history[i], r.loglik_history[i - 1] - 1e-9 * std::fabs(r.loglik_history[i]));
}

TEST(Summaries, FollowTheReturnedTableAndTheModelCounts) {
  const std::size_t N = 40, K = 3, J = 2;
  const Simulation sim = simulate(N, true_model(K, J), 4);
  FitOptions o = exact_fit();
  o.max_iter = 6;
  o.sign_codes = sign_codes(K, J);
  const FitResult r = fit(sim.observations(), rough_start(true_model(K, J)), o);
  const std::uint64_t P = 9;
  ASSERT_EQ(r.posterior.size(), N * P);
  for (std::size_t s = 0; s < N; ++s) {
    const double* row = r.posterior.data() + s * P;
    const auto best = std::max_element(row, row + P) - row;
    EXPECT_EQ(pattern_index(r.subjects.best_pattern, s, K, J), static_cast<std::uint64_t>(best));
    EXPECT_EQ(r.subjects.best_posterior[s], row[best]);
    for (std::size_t k = 0; k < K; ++k)
      EXPECT_EQ(r.subjects.diagonal_posterior[s * K + k], row[k * 4]);  // diagonals 0, 4, 8
  }
  // 3 weights, 2 * 6 means and variances, less 2 for each of the 2 null cells.
  EXPECT_EQ(r.n_free_parameters, 3u + 12u - 4u);
  EXPECT_EQ(r.bic, -2.0 * r.loglik + 11.0 * std::log(40.0));
  EXPECT_EQ(r.aic, -2.0 * r.loglik + 22.0);
}

TEST(ModelCounts, PatternsAndFreeParameters) {
  EXPECT_EQ(pattern_count(3, 4), 81u);
  EXPECT_EQ(pattern_count(2, 63), std::uint64_t{1} << 63);
  EXPECT_THROW(pattern_count(2, 64), ResourceError);
  EXPECT_EQ(pattern_classes(19, 3, 3), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(pattern_classes(0, 2, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(free_parameter_count(2, 3), 2u + 12u);
  EXPECT_EQ(free_parameter_count(3, 2, std::vector<int>{-1, 0, 1, 0, 0, 7}), 3u + 12u - 6u);
  EXPECT_FALSE(version().empty());
}

TEST(Progress, ReportsEveryPassAndCanCancel) {
  const Simulation sim = simulate(30, true_model(2, 3), 8);
  std::vector<Progress> seen;
  std::vector<Params> params;
  FitOptions o = exact_fit();
  o.max_iter = 5;
  o.tol = 0.0;
  o.progress = [&](const Progress& p) {
    seen.push_back(p);
    params.push_back(p.params);
  };
  const FitResult r = fit(sim.observations(), rough_start(true_model(2, 3)), o);
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].iteration, static_cast<int>(i));
    EXPECT_EQ(seen[i].start, 0);
    EXPECT_EQ(seen[i].loglik, r.loglik_history[i]);
  }
  EXPECT_EQ(params.front().mu, rough_start(true_model(2, 3)).mu);
  EXPECT_EQ(params.back().mu, r.params.mu);

  o.progress = [](const Progress& p) {
    if (p.iteration == 2) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(fit(sim.observations(), rough_start(true_model(2, 3)), o), std::runtime_error);
  o.threads = 4;  // the workers are idle between passes and shut down cleanly
  EXPECT_THROW(fit(sim.observations(), rough_start(true_model(2, 3)), o), std::runtime_error);
}

TEST(SeveralStarts, EveryStartReportedAndTheBestKept) {
  const Simulation sim = simulate(60, true_model(2, 3), 12);
  FitOptions o = exact_fit();
  o.max_iter = 30;
  o.starts = 4;
  o.seed = 99;
  const Params start = rough_start(true_model(2, 3));
  std::vector<int> passes_of_start(4, 0);
  o.progress = [&](const Progress& p) { ++passes_of_start.at(static_cast<std::size_t>(p.start)); };
  const FitResult r = fit(sim.observations(), start, o);
  o.progress = nullptr;
  ASSERT_EQ(r.starts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(passes_of_start[i], r.starts[i].iterations + 1) << i;
  EXPECT_EQ(r.starts[0].start.mu, start.mu);
  double best = -HUGE_VAL;
  for (const StartReport& s : r.starts) {
    if (s.ending != Ending::NumericalBreakdown) best = std::max(best, s.loglik);
    EXPECT_EQ(s.start.pi_diag, start.pi_diag);  // weights stay
  }
  EXPECT_EQ(r.loglik, best);
  EXPECT_NE(r.starts[1].start.mu, r.starts[2].start.mu);

  // Each start is the fit of its own starting values, and the seed fixes them.
  const FitResult again = fit(sim.observations(), start, o);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(again.starts[i].start.mu, r.starts[i].start.mu);
    EXPECT_EQ(again.starts[i].loglik, r.starts[i].loglik);
  }
  FitOptions one = o;
  one.starts = 1;
  const FitResult third = fit(sim.observations(), r.starts[2].start, one);
  EXPECT_EQ(third.loglik, r.starts[2].loglik);
  o.seed = 100;
  EXPECT_NE(fit(sim.observations(), start, o).starts[1].start.mu, r.starts[1].start.mu);
}

TEST(SeveralStarts, SignCodesHoldInEveryStart) {
  const Simulation sim = simulate(40, true_model(3, 2), 13);
  FitOptions o = exact_fit();
  o.max_iter = 2;
  o.starts = 3;
  o.sign_codes = sign_codes(3, 2);
  const FitResult r = fit(sim.observations(), true_model(3, 2), o);
  // Start 0 is the caller's, untouched, as the drivers take it.
  EXPECT_EQ(r.starts[0].start.mu, true_model(3, 2).mu);
  for (std::size_t i = 1; i < r.starts.size(); ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      const StartReport& s = r.starts[i];
      EXPECT_LE(s.start.mu[j * 3 + 0], 0.0);
      EXPECT_EQ(s.start.mu[j * 3 + 1], 0.0);
      EXPECT_EQ(s.start.sigma2[j * 3 + 1], 1.0);
      EXPECT_GE(s.start.mu[j * 3 + 2], 0.0);
    }
}

TEST(DefaultStart, QuantilesVariancesWeightsAndCodes) {
  // Dimension 1: 1..5 (quantiles 0.25, 0.75 at 2 and 4; variance 2);
  // dimension 2: constant 7 (variance 0, so 1).
  const std::vector<double> x = {1, 7, 2, 7, 3, 7, 4, 7, 5, 7};
  const Observations data{x, 5, 2};
  const Params p = default_start(data, 2);
  EXPECT_EQ(p.mu, (std::vector<double>{2, 4, 7, 7}));
  EXPECT_EQ(p.sigma2, (std::vector<double>{2, 2, 1, 1}));
  EXPECT_EQ(p.pi_diag, (std::vector<double>{0.25, 0.25}));
  EXPECT_EQ(p.delta, 0.25);  // 0.5 over the 2 non-diagonal patterns
  const Params coded = default_start(data, 2, std::vector<int>{1, 0, -1, 1});
  EXPECT_EQ(coded.mu, (std::vector<double>{2, 0, 0, 7}));
  EXPECT_EQ(coded.sigma2, (std::vector<double>{2, 1, 1, 1}));
  // Three classes: 1/6, 1/2, 5/6 quantiles, positions 2/3, 2, 10/3.
  const Params three = default_start(data, 3);
  EXPECT_DOUBLE_EQ(three.mu[0], 1.0 + 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(three.mu[1], 3.0);
  EXPECT_DOUBLE_EQ(three.mu[2], 4.0 + 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(3 * three.pi_diag[0] + 6 * three.delta, 1.0);
}

// The starting means are quantiles of each column's observed values, linear
// between the order statistics around p (n - 1): the same bits as from the
// fully sorted column, for columns with ties, missing cells, one or two
// values, many classes and every class count from 2 to 9.
TEST(DefaultStart, MeansAreTheSortedColumnsQuantiles) {
  const auto sorted_quantile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(at));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
  };
  struct Case {
    const char* what;
    std::size_t n;
    int distinct;  // values drawn from this many levels (0: continuous)
    bool missing;
  };
  const Case cases[] = {{"one subject", 1, 0, false},     {"two subjects", 2, 0, false},
                        {"three, ties", 3, 1, false},     {"continuous", 997, 0, false},
                        {"few levels", 1000, 4, false},   {"missing cells", 500, 0, true},
                        {"many ties, missing", 800, 3, true}};
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (const Case& c : cases) {
    const std::size_t J = 2;
    std::vector<double> x(c.n * J);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double u = next();
      x[i] = c.distinct > 0 ? std::floor(u * c.distinct) - 1.0 : 4.0 * u - 2.0;
      // Never a whole column missing: the first subject observes every cell.
      if (c.missing && i >= J && next() < 0.2) x[i] = std::nan("");
    }
    const Observations data{x, c.n, J};
    for (std::size_t K = 2; K <= 9; ++K) {
      const Params p = default_start(data, K);
      for (std::size_t j = 0; j < J; ++j) {
        std::vector<double> column;
        for (std::size_t s = 0; s < c.n; ++s)
          if (!std::isnan(x[s * J + j])) column.push_back(x[s * J + j]);
        for (std::size_t k = 0; k < K; ++k) {
          const double level = (static_cast<double>(k) + 0.5) / static_cast<double>(K);
          EXPECT_EQ(p.mu[j * K + k], sorted_quantile(column, level))
              << c.what << ", K = " << K << ", dimension " << j << ", class " << k;
        }
      }
    }
  }
}

TEST(Simulate, DeterministicAndDrawnFromThePrior) {
  const Params truth = three_class_truth(2);
  const Simulation a = simulate(20000, truth, 5), b = simulate(20000, truth, 5);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.patterns, b.patterns);
  EXPECT_NE(simulate(10, truth, 6).values, std::vector<double>(a.values.begin(), a.values.begin() + 20));
  // Diagonal frequencies near pi_diag, every non-diagonal pattern near delta.
  std::vector<double> count(9, 0.0);
  for (std::size_t s = 0; s < a.n_subjects; ++s) count[pattern_index(a.patterns, s, 3, 2)] += 1.0 / 20000.0;
  EXPECT_NEAR(count[0], 0.25, 0.015);
  EXPECT_NEAR(count[4], 0.4, 0.015);
  EXPECT_NEAR(count[8], 0.2, 0.015);
  for (std::uint64_t q : {1, 2, 3, 5, 6, 7}) EXPECT_NEAR(count[q], truth.delta, 0.01) << q;
  // Observations of the down class on dimension 1 have its mean and variance.
  double sum = 0, ss = 0, n = 0;
  for (std::size_t s = 0; s < a.n_subjects; ++s)
    if (pattern_index(a.patterns, s, 3, 2) == 0) {
      sum += a.values[s * 2];
      ss += a.values[s * 2] * a.values[s * 2];
      n += 1;
    }
  EXPECT_NEAR(sum / n, -2.5, 0.05);
  EXPECT_NEAR(ss / n - (sum / n) * (sum / n), 0.8, 0.06);
}

}  // namespace
}  // namespace exlatent::testing
