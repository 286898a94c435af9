// The factorised engine against the model evaluated over all K^J patterns, on
// small tables with missing cells (factor 1 for a missing dimension), under
// the exchangeable prior and under product backgrounds, and with one subject
// far from every class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "factorised/factorised.hpp"
#include "factorised/fixture.hpp"

namespace exlatent::testing {
namespace {

struct Case {
  const char* name;
  std::size_t n, J, K;
  double missing;
  std::vector<double> background;  // empty: exchangeable
  bool far_subject;                // subject 2 at 60 on every dimension
};

const std::vector<Case> kCases = {
    {"K2_J3", 60, 3, 2, 0.2, {}, false},
    {"K3_J4", 80, 4, 3, 0.25, {}, false},
    {"K3_J4_background", 80, 4, 3, 0.25, {0.5, 0.3, 0.2}, false},
    {"K4_J3_background", 50, 3, 4, 0.1, {0.1, 0.2, 0.3, 0.4}, false},
    {"K2_J6", 40, 6, 2, 0.3, {}, false},
    {"K3_J5_far_subject", 40, 5, 3, 0.1, {}, true},
    {"K5_J3_background", 60, 3, 5, 0.2, {0.3, 0.1, 0.2, 0.25, 0.15}, false},  // K beyond the unrolled counts
};

Table table_of(const Case& c, std::uint64_t seed) {
  Table t = simulate(seed, c.n, c.J, c.K, c.missing);
  if (c.far_subject)
    for (std::size_t j = 0; j < c.J; ++j) t.x[1 * c.J + j] = 60.0;
  return t;
}

class AgainstEnumeration : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstEnumeration, LikelihoodAndPosteriors) {
  const Case& c = GetParam();
  const Table t = table_of(c, 11);
  const fz::Parameters p = start_values(5, c.J, c.K, 2.5, c.background);
  const Enumerated e = enumerate(t, p);
  const fz::Problem pr = t.problem();

  const std::vector<double> ll = fz::subject_logliks(pr, p);
  for (std::size_t s = 0; s < c.n; ++s)
    EXPECT_LT(relative_difference(ll[s], e.subject_loglik[s]), 1e-13) << "subject " << s + 1;
  EXPECT_LT(relative_difference(fz::loglik(pr, p), e.loglik), 1e-13);

  // Diagonal posteriors, the most probable pattern and its posterior.
  const fz::Summaries sm = fz::summaries(pr, p);
  // A posterior is exp(log term - log L): its error grows with |log L|.
  auto tolerance = [&](std::size_t s) { return 1e-13 + 4e-16 * std::fabs(e.subject_loglik[s]); };
  for (std::size_t s = 0; s < c.n; ++s) {
    std::size_t best = 0;
    for (std::size_t q = 0; q < e.n_pattern; ++q)
      if (e.posterior[s * e.n_pattern + q] > e.posterior[s * e.n_pattern + best]) best = q;
    const std::vector<int> want = classes_of(best, c.K, c.J);
    for (std::size_t j = 0; j < c.J; ++j) EXPECT_EQ(sm.best_pattern[s * c.J + j], want[j]) << "subject " << s + 1;
    EXPECT_NEAR(sm.best_posterior[s], e.posterior[s * e.n_pattern + best], tolerance(s));
    for (std::size_t k = 0; k < c.K; ++k) {
      std::size_t diagonal = 0;
      for (std::size_t j = 0; j < c.J; ++j) diagonal = diagonal * c.K + k;
      EXPECT_NEAR(sm.diagonal_posterior[s * c.K + k], e.posterior[s * e.n_pattern + diagonal], tolerance(s));
    }
  }

  // Per-dimension posteriors, missing cells included, delivered in order.
  std::size_t next = 0;
  fz::dimension_posteriors(pr, p, [&](std::size_t first, std::size_t count, std::span<const double> v) {
    ASSERT_EQ(first, next);
    next += count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t s = first + i;
      std::vector<double> want(c.J * c.K, 0.0);
      for (std::size_t q = 0; q < e.n_pattern; ++q) {
        const std::vector<int> P = classes_of(q, c.K, c.J);
        for (std::size_t j = 0; j < c.J; ++j) want[j * c.K + P[j]] += e.posterior[s * e.n_pattern + q];
      }
      for (std::size_t cell = 0; cell < c.J * c.K; ++cell)
        EXPECT_NEAR(v[i * c.J * c.K + cell], want[cell], tolerance(s)) << "subject " << s + 1 << " cell " << cell;
    }
  }, 3);
  EXPECT_EQ(next, c.n);

  // The posterior of given patterns: every pattern of a few subjects.
  for (std::size_t s : {std::size_t{0}, std::size_t{1}, c.n - 1})
    for (std::size_t q = 0; q < e.n_pattern; ++q) {
      const std::vector<int> P = classes_of(q, c.K, c.J);
      EXPECT_NEAR(fz::pattern_posterior(pr, p, s, P), e.posterior[s * e.n_pattern + q], tolerance(s));
    }
}

// One iteration of either order in either mode: the maximisation step of the
// starting values' posteriors (the maximisation-first order starts from
// them), then the likelihood of the new parameters.
TEST_P(AgainstEnumeration, OneIteration) {
  const Case& c = GetParam();
  const Table t = table_of(c, 23);
  const fz::Parameters start = start_values(9, c.J, c.K, 2.5, c.background);
  const Enumerated at_start = enumerate(t, start);
  const fz::Parameters want = maximise(t, at_start, start);
  const double want_loglik = enumerate(t, want).loglik;
  // What an update of the background weights would read: the expected
  // dimensions per class among non-diagonal patterns, and the expected number
  // of non-diagonal subjects.
  std::vector<double> want_class_dims(c.K, 0.0);
  double want_nondiagonal = 0;
  for (std::size_t s = 0; s < c.n; ++s)
    for (std::size_t q = 0; q < at_start.n_pattern; ++q) {
      const std::vector<int> P = classes_of(q, c.K, c.J);
      if (std::all_of(P.begin(), P.end(), [&](int k) { return k == P[0]; })) continue;
      const double post = at_start.posterior[s * at_start.n_pattern + q];
      want_nondiagonal += post;
      for (int k : P) want_class_dims[k] += post;
    }
  const std::vector<int> free_codes(c.J * c.K, 2);
  for (fz::Order order : {fz::Order::ExpectationFirst, fz::Order::MaximisationFirst})
    for (bool constrained : {false, true}) {
      fz::Parameters p = start;
      fz::Settings s;
      s.order = order;
      s.constrained = constrained;
      s.sign_code = free_codes.data();
      s.max_iter = 1;
      s.tol = 0;
      const fz::Outcome o = fz::fit(t.problem(), p, s);
      SCOPED_TRACE(std::string(order == fz::Order::ExpectationFirst ? "e-first" : "m-first") +
                   (constrained ? " constrained" : " unconstrained"));
      EXPECT_EQ(o.iterations, 1);
      EXPECT_LT(relative_difference(o.loglik, want_loglik), 1e-12);
      for (std::size_t k = 0; k < c.K; ++k) EXPECT_LT(relative_difference(p.pi_diag[k], want.pi_diag[k]), 1e-12);
      EXPECT_LT(relative_difference(p.nondiagonal_mass, want.nondiagonal_mass), 1e-12);
      EXPECT_LT(relative_difference(o.counts.subjects, want_nondiagonal), 1e-12);
      for (std::size_t k = 0; k < c.K; ++k)
        EXPECT_LT(relative_difference(o.counts.class_dimensions[k], want_class_dims[k]), 1e-12) << "class " << k;
      for (std::size_t i = 0; i < c.J * c.K; ++i) {
        EXPECT_LT(std::fabs(p.mu[i] - want.mu[i]), 1e-12 * (1 + std::fabs(want.mu[i]))) << "cell " << i;
        EXPECT_LT(relative_difference(p.sigma2[i], want.sigma2[i]), 1e-12) << "cell " << i;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, AgainstEnumeration, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exlatent::testing
