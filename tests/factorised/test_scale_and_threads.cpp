// What the factorised engine adds beyond agreement: results that do not depend
// on the thread count, any J (1000 dimensions, subjects far from every class),
// and refusals that name their cause and place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"
#include "factorised/fixture.hpp"
#include "factorised/reduction.hpp"

namespace exlatent::testing {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ThreadCase {
  const char* name;
  Order order;
  bool constrained;
  std::vector<double> background;
  // Four classes coded -1, 0, 0, 1 under the empirical null: two null
  // classes that share each dimension's mean.
  bool mixture_null = false;
};

const std::vector<ThreadCase> kThreadCases = {
    {"efirst_unconstrained", Order::ExpectationFirst, false, {}},
    {"mfirst_unconstrained", Order::MaximisationFirst, false, {}},
    {"efirst_constrained", Order::ExpectationFirst, true, {}},
    {"mfirst_constrained_background", Order::MaximisationFirst, true, {0.2, 0.5, 0.3}},
    {"efirst_mixture_null_background", Order::ExpectationFirst, true, {0.1, 0.5, 0.3, 0.1}, true},
    {"mfirst_mixture_null", Order::MaximisationFirst, true, {}, true},
};

class Threads : public ::testing::TestWithParam<ThreadCase> {};

// 3000 subjects are 24 blocks: with 2, 7 and 16 threads the blocks land on
// threads in varying order; every bit of the fit and the answers must stay.
TEST_P(Threads, EveryThreadCountGivesTheSameBits) {
  const ThreadCase& c = GetParam();
  const std::size_t J = 5, K = c.mixture_null ? 4 : 3;
  const Table t = simulate(3, 3000, J, K, 0.1);
  std::vector<int> codes(J * K, c.mixture_null ? 0 : 2);
  for (std::size_t j = 0; j < J; ++j) codes[j * K] = -1, codes[j * K + K - 1] = 1;
  struct Run {
    fz::Parameters p;
    fz::Outcome o;
    std::vector<double> logliks, marginals;
    fz::Summaries sm;
  };
  auto run = [&](unsigned threads) {
    Run r{start_values(4, J, K, 2.5, c.background), {}, {}, {}, {}};
    fz::Settings s;
    s.order = c.order;
    s.constrained = c.constrained;
    s.sign_code = codes.data();
    s.empirical_null = c.mixture_null;
    s.max_iter = 15;
    s.tol = 0;
    s.threads = threads;
    r.o = fz::fit(t.problem(), r.p, s);
    r.logliks = fz::subject_logliks(t.problem(), r.p, threads);
    r.sm = fz::summaries(t.problem(), r.p, threads);
    fz::dimension_posteriors(t.problem(), r.p, [&](std::size_t, std::size_t, std::span<const double> v) {
      r.marginals.insert(r.marginals.end(), v.begin(), v.end());
    }, threads);
    return r;
  };
  const Run one = run(1);
  ASSERT_EQ(one.o.iterations, 15);
  if (c.mixture_null)
    for (std::size_t j = 0; j < J; ++j) EXPECT_EQ(one.p.mu[j * K + 1], one.p.mu[j * K + 2]);
  for (unsigned threads : {2u, 7u, 16u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Run r = run(threads);
    EXPECT_TRUE(same_bits(r.o.loglik, one.o.loglik));
    EXPECT_TRUE(same_bits(r.p.pi_diag, one.p.pi_diag));
    EXPECT_TRUE(same_bits(r.p.nondiagonal_mass, one.p.nondiagonal_mass));
    EXPECT_TRUE(same_bits(r.p.mu, one.p.mu));
    EXPECT_TRUE(same_bits(r.p.sigma2, one.p.sigma2));
    EXPECT_TRUE(same_bits(r.o.counts.class_dimensions, one.o.counts.class_dimensions));
    EXPECT_TRUE(same_bits(r.logliks, one.logliks));
    EXPECT_TRUE(same_bits(r.marginals, one.marginals));
    EXPECT_TRUE(same_bits(r.sm.best_posterior, one.sm.best_posterior));
    EXPECT_TRUE(same_bits(r.sm.diagonal_posterior, one.sm.diagonal_posterior));
    EXPECT_EQ(r.sm.best_pattern, one.sm.best_pattern);
  }
  // The fit's log-likelihood is the tree sum of the same per-subject values.
  EXPECT_TRUE(same_bits(fz::loglik(t.problem(), one.p, 5), one.o.loglik));
}

INSTANTIATE_TEST_SUITE_P(Modes, Threads, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// J = 1000: K^J is far beyond any double and delta = mass / (K^J - K)
// underflows, yet every likelihood is finite, EM does not lower it, and the
// fit finds the classes of data drawn from them.
TEST(LargeJ, ThousandDimensionsFit) {
  const std::size_t J = 1000, K = 3, N = 300;
  const Table t = simulate(8, N, J, K, 0.05, 3.0);
  fz::Parameters p = start_values(2, J, K, 3.0);
  EXPECT_EQ(fz::delta(p.nondiagonal_mass, K, J), 0.0);
  EXPECT_TRUE(std::isfinite(fz::log_delta(p.nondiagonal_mass, K, J)));
  std::vector<double> history;
  fz::Settings s;
  s.max_iter = 30;
  s.tol = 1e-9;
  s.threads = 4;
  const fz::Outcome o = fz::fit(t.problem(), p, s, [&](const fz::PassReport& r) {
    EXPECT_EQ(r.first_bad_subject, fz::kNoSubject) << "iteration " << r.iteration;
    history.push_back(r.loglik);
    return true;
  });
  EXPECT_TRUE(std::isfinite(o.loglik));
  EXPECT_FALSE(o.stopped);
  for (std::size_t i = 1; i < history.size(); ++i)
    EXPECT_GE(history[i], history[i - 1] - 1e-9 * std::fabs(history[i - 1])) << "iteration " << i;
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      EXPECT_NEAR(p.mu[j * K + k], class_mean(k, K, 3.0), 0.6) << "dimension " << j + 1 << " class " << k;
      EXPECT_GT(p.sigma2[j * K + k], 0.3);
    }
  const fz::Summaries sm = fz::summaries(t.problem(), p, 4);
  for (std::size_t s2 = 0; s2 < N; ++s2) {
    EXPECT_TRUE(std::isfinite(sm.best_posterior[s2]));
    EXPECT_GE(sm.best_posterior[s2], 0.0);
    EXPECT_LE(sm.best_posterior[s2], 1.0);
  }
}

// The far-subject fixture: 120 subjects of a 3-class model on 3 dimensions,
// subject 18 at 60 on every dimension, where every exact pattern density
// underflows to 0 and the exact fit stops in its starting pass. Here it is an
// ordinary subject, in both orders and both modes.
class FarSubject : public ::testing::TestWithParam<std::tuple<Order, bool>> {};

TEST_P(FarSubject, ZSixtyFixtureFits) {
  const auto [order, constrained] = GetParam();
  constexpr std::size_t kFar = 17;
  Simulation sim = exlatent::simulate(120, true_model(3, 3), 5);
  for (std::size_t j = 0; j < 3; ++j) sim.values[kFar * 3 + j] = 60.0;
  const Table t{120, 3, 3, sim.values};
  const Params truth = true_model(3, 3);
  fz::Parameters p{truth.pi_diag, fz::nondiagonal_mass_of_delta(truth.delta, 3, 3), truth.mu, truth.sigma2, {}};
  EXPECT_LT(relative_difference(fz::subject_logliks(t.problem(), p)[kFar], enumerate(t, p).subject_loglik[kFar]),
            1e-13);
  const std::vector<int> codes = sign_codes(3, 3);
  fz::Settings s;
  s.order = order;
  s.constrained = constrained;
  s.sign_code = codes.data();
  s.max_iter = 10;
  std::vector<double> history;
  const fz::Outcome o = fz::fit(t.problem(), p, s, [&](const fz::PassReport& r) {
    history.push_back(r.loglik);
    return true;
  });
  for (double v : history) EXPECT_TRUE(std::isfinite(v));
  for (double v : p.sigma2) EXPECT_TRUE(std::isfinite(v) && v > 0);
  if (order == Order::MaximisationFirst && !constrained) {
    // The one mode that divides a subject's new diagonal posteriors by its
    // previous likelihood: the far subject's likelihood grows by about
    // e^4800 in the first step, so its posteriors exceed every double. The
    // fit names it and ends at the finite parameters of that step.
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(o.first_bad_subject, kFar);
    EXPECT_EQ(o.iterations, 1);
    EXPECT_TRUE(std::isfinite(o.loglik));
    return;
  }
  EXPECT_FALSE(o.stopped);
  EXPECT_EQ(o.first_bad_subject, fz::kNoSubject);
  ASSERT_EQ(history.size(), 11u);
  // The far subject belongs to the upper class on every dimension.
  const fz::Summaries sm = fz::summaries(t.problem(), p);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(sm.best_pattern[kFar * 3 + j], 2);
  EXPECT_GT(sm.best_posterior[kFar], 0.5);
}

INSTANTIATE_TEST_SUITE_P(OrdersAndModes, FarSubject,
                         ::testing::Combine(::testing::Values(Order::ExpectationFirst, Order::MaximisationFirst),
                                            ::testing::Bool()));

struct BadInput {
  const char* name;
  void (*spoil)(Table&, fz::Parameters&);
  const char* message;  // a part of the message
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const std::vector<BadInput> kBadInputs = {
    {"one_class", [](Table& t, fz::Parameters&) { t.n_class = 1; }, "at least 2 classes"},
    {"one_dimension", [](Table& t, fz::Parameters&) { t.n_dim = 1; }, "at least 2 dimensions"},
    {"no_subjects", [](Table& t, fz::Parameters&) { t.n_subj = 0; }, "no subjects"},
    {"subject_all_missing",
     [](Table& t, fz::Parameters&) {
       for (std::size_t j = 0; j < t.n_dim; ++j) t.x[4 * t.n_dim + j] = kNaN;
     },
     "subject 5 has no observed dimension"},
    {"dimension_all_missing",
     [](Table& t, fz::Parameters&) {
       for (std::size_t s = 0; s < t.n_subj; ++s) t.x[s * t.n_dim + 2] = kNaN;
     },
     "dimension 3 is missing for every subject"},
    {"infinite_observation", [](Table& t, fz::Parameters&) { t.x[7 * t.n_dim + 1] = -kInf; },
     "subject 8 on dimension 2 is infinite"},
    {"mean_not_finite", [](Table&, fz::Parameters& p) { p.mu[4] = kNaN; }, "mean of dimension 2, class 1"},
    {"variance_infinite", [](Table&, fz::Parameters& p) { p.sigma2[0] = kInf; }, "variance of dimension 1, class 0"},
    {"variance_zero", [](Table&, fz::Parameters& p) { p.sigma2[5] = 0.0; }, "dimension 2, class 2 is not positive"},
    {"weight_nan", [](Table&, fz::Parameters& p) { p.pi_diag[1] = kNaN; }, "pi_diag of class 1"},
    {"mass_negative", [](Table&, fz::Parameters& p) { p.nondiagonal_mass = -0.1; }, "non-diagonal mass"},
    {"mass_infinite", [](Table&, fz::Parameters& p) { p.nondiagonal_mass = kInf; }, "non-diagonal mass"},
    {"means_short", [](Table&, fz::Parameters& p) { p.mu.pop_back(); }, "the mean has 11 values"},
    {"background_not_distribution", [](Table&, fz::Parameters& p) { p.background = {0.5, 0.3, 0.3}; },
     "do not sum to 1"},
    {"background_wrong_length", [](Table&, fz::Parameters& p) { p.background = {0.5, 0.5}; },
     "background has 2 weights"},
};

class Refusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refusals, NameCauseAndPlaceBeforeAnythingRuns) {
  Table t = simulate(1, 20, 4, 3, 0.0);
  fz::Parameters p = start_values(1, 4, 3);
  GetParam().spoil(t, p);
  const fz::Parameters before = p;
  fz::Settings s;
  s.max_iter = 3;
  bool observed = false;
  try {
    fz::fit(t.problem(), p, s, [&](const fz::PassReport&) { return observed = true; });
    FAIL() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_FALSE(observed);
  EXPECT_EQ(p.mu.size(), before.mu.size());
  EXPECT_THROW(fz::summaries(t.problem(), p), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Refusals, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Refusals, ConstrainedModeNeedsSignCodes) {
  const Table t = simulate(1, 20, 4, 3);
  fz::Parameters p = start_values(1, 4, 3);
  fz::Settings s;
  s.constrained = true;
  EXPECT_THROW(fz::fit(t.problem(), p, s), std::invalid_argument);
}

}  // namespace
}  // namespace exlatent::testing

namespace exlatent::factorised {
namespace {

// The tree split among contiguous ranges of blocks (as machines would hold
// them): each range forms its own nodes, hands on a few rows, and the nodes
// across the edges give row 0 with the bits of the whole tree.
TEST(BlockTree, RangesGiveTheWholeTreesBits) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n_blocks : {1u, 2u, 7u, 37u, 64u, 200u}) {
    BlockSums whole(n_blocks, 3);
    for (std::size_t b = 0; b < n_blocks; ++b)
      for (std::size_t i = 0; i < 3; ++i) whole.row(b)[i] = u(rng) * std::pow(10.0, 8 * u(rng));
    BlockSums split = whole;
    whole.reduce();
    std::vector<std::size_t> starts = {0};
    for (std::size_t b = 1; b < n_blocks; ++b)
      if (rng() % 5 == 0) starts.push_back(b);
    // Each range on its own copy; only the rows it names reach the combiner.
    BlockSums combined(n_blocks, 3);
    for (std::size_t r = 0; r < starts.size(); ++r) {
      const std::size_t first = starts[r], last = r + 1 < starts.size() ? starts[r + 1] : n_blocks;
      BlockSums machine = split;
      machine.reduce_within(first, last);
      const std::vector<std::size_t> rows = machine.rows_from_range(first, last);
      EXPECT_LE(rows.size(), 2 * static_cast<std::size_t>(std::log2(n_blocks) + 2));
      for (std::size_t b : rows) std::copy(machine.row(b), machine.row(b) + 3, combined.row(b));
    }
    combined.reduce_across(starts);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(std::memcmp(&combined.row(0)[i], &whole.row(0)[i], sizeof(double)), 0)
          << n_blocks << " blocks, value " << i;
  }
}

}  // namespace
}  // namespace exlatent::factorised
