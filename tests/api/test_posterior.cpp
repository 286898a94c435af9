// posterior() and evaluate(): the values of a fit's first likelihood pass and
// first expectation step, bit for bit, and a direct sum over the patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

// Compares the bytes, not the values: 0.0 and -0.0 count as different, and a NaN matches a NaN
// with the same bits, which == would reject.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares sizes first, because the loop indexes b by a's length. An ASSERT that fails here
// returns from this helper only, so the calling test goes on to its next check.
template <class T>
void expect_same(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>)
      ASSERT_TRUE(same_bits(a[i], b[i])) << what << "[" << i << "]: " << a[i] << " vs " << b[i];
    else ASSERT_EQ(a[i], b[i]) << what << "[" << i << "]";
  }
}

// A subject's likelihood summed over its K^J patterns directly: prior weight
// times the product of the normal densities, whose constant 2 pi the library
// takes as 6.2831853.
double direct_likelihood(const Simulation& sim, std::size_t s, const Params& p) {
  // This costs K^J passes over the J dimensions for one subject, so the cases that use it stay
  // small: the largest pattern count among them is 3^4 = 81.
  const std::size_t K = p.n_classes(), J = sim.n_dims;
  const std::uint64_t n = pattern_count(K, J);
  double total = 0.0;
  for (std::uint64_t q = 0; q < n; ++q) {
    const std::vector<int> classes = pattern_classes(q, K, J);
    // A pattern is diagonal while every dimension has the class of dimension 0. With K = 3 and J =
    // 3, classes (1, 1, 1) take the weight pi_diag[1], and (1, 1, 0) takes delta.
    bool diagonal = true;
    double density = 1.0;
    for (std::size_t j = 0; j < J; ++j) {
      // mu and sigma2 hold the K classes of dimension 0, then those of dimension 1, and so on:
      // with K = 3, class 1 on dimension 2 is at 2 * 3 + 1 = 7. The observations are laid out by
      // subject, then dimension.
      const std::size_t c = j * K + static_cast<std::size_t>(classes[j]);
      const double z = sim.values[s * J + j] - p.mu[c];
      density *= std::exp(-z * z / (2 * p.sigma2[c])) / std::sqrt(6.2831853 * p.sigma2[c]);
      diagonal = diagonal && classes[j] == classes[0];
    }
    total += (diagonal ? p.pi_diag[static_cast<std::size_t>(classes[0])] : p.delta) * density;
  }
  return total;
}

// threads and keep apply to posterior() and evaluate() alone; the fit they are compared with is
// the same whatever they say. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::size_t K, J, N;
  bool constrained;
  unsigned threads;
  bool keep;
};

class AtFixedParameters : public ::testing::TestWithParam<Case> {};

// The fit serves as the reference for bits, and direct_likelihood() as an independent reference
// for values, so an error shared by the fit and posterior() would still show.
TEST_P(AtFixedParameters, GiveTheFirstPassAndTableOfAFit) {
  const Case& c = GetParam();
  const Params truth = true_model(c.K, c.J);
  const Simulation sim = simulate(c.N, truth, 11);
  const Params start = rough_start(truth);
  std::optional<std::vector<int>> codes;
  if (c.constrained) codes = sign_codes(c.K, c.J);

  FitOptions one = exact_fit();
  // One iteration is enough: the first history entry and the fit's table both belong to the
  // starting values, the same parameters that posterior() and evaluate() are given below.
  one.max_iter = 1;
  one.tol = 0.0;
  one.sign_codes = codes;
  const FitResult fitted = fit(sim.observations(), start, one);

  EvaluationOptions o = exact_evaluation();
  o.sign_codes = codes;
  o.threads = c.threads;
  o.keep_posterior = c.keep;
  const Evaluation post = posterior(sim.observations(), start, o);
  const Evaluation eval = evaluate(sim.observations(), start, o);

  // Has to hold before the comparisons, since a breakdown leaves the summaries and the table
  // empty.
  ASSERT_FALSE(post.breakdown);
  EXPECT_TRUE(same_bits(post.loglik, fitted.loglik_history[0]));
  EXPECT_TRUE(same_bits(eval.loglik, fitted.loglik_history[0]));
  expect_same(eval.subject_likelihood, post.subject_likelihood, "subject_likelihood");
  expect_same(post.subjects.best_pattern, fitted.subjects.best_pattern, "best_pattern");
  expect_same(post.subjects.best_posterior, fitted.subjects.best_posterior, "best_posterior");
  expect_same(post.subjects.diagonal_posterior, fitted.subjects.diagonal_posterior,
              "diagonal_posterior");
  if (c.keep) expect_same(post.posterior, fitted.posterior, "posterior");
  else EXPECT_TRUE(post.posterior.empty());
  // evaluate() stops at the likelihoods: it fills no summaries and no table, even when
  // keep_posterior is set.
  EXPECT_TRUE(eval.subjects.best_pattern.empty());
  EXPECT_TRUE(eval.posterior.empty());

  double loglik = 0.0;
  for (std::size_t s = 0; s < c.N; ++s) {
    const double direct = direct_likelihood(sim, s, start);
    // The tolerance is relative, because a product of J densities can be tiny and an absolute
    // bound would then accept nearly anything. Bits are not compared here, as the direct sum may
    // round differently.
    EXPECT_NEAR(post.subject_likelihood[s], direct, 1e-12 * direct) << "subject " << s;
    loglik += std::log(direct);
  }
  // Scaled by the magnitude, as the sum of logs may be negative and a negative tolerance could
  // never be met.
  EXPECT_NEAR(post.loglik, loglik, 1e-10 * std::fabs(loglik));
}

// The fields after the name are K, J, N, constrained, threads and keep. Both the constrained and
// the unconstrained mode run once on one thread with the table kept, and once on several threads
// without it.
const Case kCases[] = {
    {"unconstrained_kept", 2, 3, 37, false, 1, true},
    {"constrained_kept", 3, 3, 29, true, 1, true},
    {"constrained_streamed_threads", 3, 4, 53, true, 3, false},
    {"unconstrained_streamed_threads", 2, 5, 41, false, 4, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AtFixedParameters, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AtFixedParameters, ASubjectWithoutLikelihoodIsNamedAndNoTableIsGiven) {
  const Params truth = true_model(2, 3);
  Simulation sim = simulate(6, truth, 5);
  // The square of 1e200 is beyond the largest double, about 1.8e308, so the exponent becomes minus
  // infinity and the density exactly 0 for every class. No pattern can then give this subject a
  // likelihood above 0.
  for (std::size_t j = 0; j < sim.n_dims; ++j) sim.values[3 * sim.n_dims + j] = 1e200;
  EvaluationOptions o = exact_evaluation();
  o.keep_posterior = true;
  const Evaluation r = posterior(sim.observations(), truth, o);
  ASSERT_TRUE(r.breakdown);
  // The subject field counts from 0 and the message from 1, so row 3 is reported as subject 4.
  EXPECT_EQ(r.breakdown->subject, std::optional<std::size_t>(3));
  EXPECT_EQ(r.breakdown->what, "the likelihood of subject 4 is 0 under these parameters");
  EXPECT_TRUE(r.posterior.empty());
  EXPECT_TRUE(r.subjects.best_pattern.empty());
  EXPECT_EQ(r.subject_likelihood[3], 0.0);
  // The log of a zero likelihood is minus infinity, and a single such subject makes the whole sum
  // minus infinity.
  EXPECT_EQ(r.loglik, -INFINITY);
}

TEST(AtFixedParameters, RefuseWhatTheyCannotCompute) {
  const Params truth = true_model(2, 3);
  const Simulation sim = simulate(6, truth, 5);
  // Per-dimension posteriors come from the factorised engine only.
  EvaluationOptions exact_marginals = exact_evaluation();
  exact_marginals.keep_dimension_posteriors = true;
  EXPECT_THROW(posterior(sim.observations(), truth, exact_marginals), InvalidInput);
  // Only the constrained posterior rows divide by delta.
  Params no_delta = truth;
  no_delta.delta = 0.0;
  EvaluationOptions constrained = exact_evaluation();
  constrained.sign_codes = sign_codes(2, 3);
  EXPECT_THROW(posterior(sim.observations(), no_delta, constrained), InvalidInput);
  // evaluate() forms no posterior rows, so a delta of 0 is accepted even with sign codes.
  EXPECT_NO_THROW(evaluate(sim.observations(), no_delta, constrained));
  EXPECT_NO_THROW(posterior(sim.observations(), no_delta, exact_evaluation()));
  // The codes are checked by evaluate() too, not just where posterior rows are computed.
  EvaluationOptions wrong_codes = exact_evaluation();
  wrong_codes.sign_codes = std::vector<int>{1, -1};
  EXPECT_THROW(evaluate(sim.observations(), truth, wrong_codes), InvalidInput);
}

// Per-dimension posteriors are probabilities: on well separated classes
// the diagonal part plus the rest rounds to just above 1 for some 1 in 10^3
// values here, which are given as 1; each dimension's still sum to 1.
TEST(AtFixedParameters, PerDimensionPosteriorsStayWithinZeroAndOne) {
  // The diagonal weights and the nondiagonal mass sum to 1: 0.45 + 0.45 + 0.1. The class means are
  // six standard deviations apart on each of 20 dimensions, which pushes many posteriors to the
  // edges of the range.
  const std::size_t K = 2, J = 20, N = 2000;
  Params p;
  p.pi_diag = {0.45, 0.45};
  p.nondiagonal_mass = 0.1;
  p.delta = delta_of_mass(0.1, K, J);
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-3.0, 3.0});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0});
  }
  const Simulation sim = simulate(N, p, 11);
  EvaluationOptions o;
  o.numerics = Numerics::Factorised;
  o.keep_dimension_posteriors = true;
  std::size_t streamed_outside = 0;
  o.dimension_posteriors = [&](std::size_t, std::size_t, std::span<const double> values) {
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // counted as outside.
    for (double v : values) streamed_outside += !(v >= 0.0 && v <= 1.0);
  };
  const Evaluation e = posterior(sim.observations(), p, o);
  ASSERT_EQ(e.dimension_posterior.size(), N * J * K);
  EXPECT_EQ(streamed_outside, 0u);
  std::size_t ones = 0;
  // Here c runs over pairs of subject and dimension, each holding K = 2 neighbouring values: cell
  // 5 is at indices 10 and 11.
  for (std::size_t c = 0; c < N * J; ++c) {
    const double a = e.dimension_posterior[c * K], b = e.dimension_posterior[c * K + 1];
    EXPECT_TRUE(a >= 0.0 && a <= 1.0 && b >= 0.0 && b <= 1.0) << "cell " << c << ": " << a << ", " << b;
    EXPECT_NEAR(a + b, 1.0, 1e-12) << "cell " << c;
    ones += (a == 1.0) + (b == 1.0);
  }
  // Makes sure the data reaches the upper edge; without a value of exactly 1 the range checks
  // would say little about rounding there.
  EXPECT_GT(ones, 0u);
}

// The summaries left out, or handed over block by block: the blocks come in
// subject order, one after another, and hold the values Evaluation::subjects
// holds, bit for bit, on any thread count; a fit that keeps none gives the
// same parameters, and posterior() at them gives the summaries it would have
// kept.
TEST(AtFixedParameters, SummariesComeWholeOrBlockByBlock) {
  struct Shape {
    std::size_t K, J, N;
    bool constrained, missing, product;
  };
  const Shape shapes[] = {
      {3, 4, 1, true, false, false},     // one subject
      {2, 5, 127, false, true, false},   // one short block
      {3, 6, 128, true, false, true},    // one whole block
      {3, 20, 3001, true, true, false},  // more blocks than a round on every count below
      {5, 7, 700, false, false, true},
  };
  for (const Shape& c : shapes) {
    const Params truth = true_model(c.K, c.J);
    Simulation sim = simulate(c.N, truth, 21);
    // Every seventh value from index 3 is missing. As 7 shares no factor with the J of 5 or 20
    // used here, the gaps move through the dimensions instead of staying in one column.
    if (c.missing)
      for (std::size_t i = 3; i < sim.values.size(); i += 7) sim.values[i] = NAN;
    Params at = truth;
    // The weights grow with the class and sum to 1: for K = 3 they are 1/6, 2/6 and 3/6.
    if (c.product)
      for (std::size_t k = 0; k < c.K; ++k)
        at.background_weights.push_back(double(k + 1) * 2.0 / double(c.K * (c.K + 1)));
    EvaluationOptions whole;
    whole.numerics = Numerics::Factorised;
    if (c.constrained) whole.sign_codes = sign_codes(c.K, c.J);
    whole.threads = 1;
    // One thread and whole summaries give the reference that each streamed run must match.
    const Evaluation reference = posterior(sim.observations(), at, whole);
    ASSERT_EQ(reference.subjects.best_posterior.size(), c.N);
    for (unsigned threads : {1u, 2u, 5u}) {
      SCOPED_TRACE("K = " + std::to_string(c.K) + ", J = " + std::to_string(c.J) + ", N = " +
                   std::to_string(c.N) + ", threads " + std::to_string(threads));
      EvaluationOptions streamed = whole;
      streamed.threads = threads;
      streamed.keep_summaries = false;
      SubjectSummaries gathered;
      // The subject at which the next block must start. Each call checks it and then moves it to
      // the block's end, so a gap, a repeat or a swapped block fails at once.
      std::size_t next = 0;
      streamed.summaries = [&](std::size_t first, const SubjectSummaries& block) {
        EXPECT_EQ(first, next);
        const std::size_t n = block.best_posterior.size();
        EXPECT_GT(n, 0u);
        EXPECT_EQ(block.best_pattern.size(), n * c.J);
        EXPECT_EQ(block.diagonal_posterior.size(), n * c.K);
        next = first + n;
        gathered.best_pattern.insert(gathered.best_pattern.end(), block.best_pattern.begin(), block.best_pattern.end());
        gathered.best_posterior.insert(gathered.best_posterior.end(), block.best_posterior.begin(),
                                       block.best_posterior.end());
        gathered.diagonal_posterior.insert(gathered.diagonal_posterior.end(), block.diagonal_posterior.begin(),
                                           block.diagonal_posterior.end());
      };
      const Evaluation e = posterior(sim.observations(), at, streamed);
      // Catches a missing last block, which the check inside the callback cannot see.
      EXPECT_EQ(next, c.N);
      EXPECT_TRUE(e.subjects.best_pattern.empty() && e.subjects.best_posterior.empty() &&
                  e.subjects.diagonal_posterior.empty());
      expect_same(gathered.best_pattern, reference.subjects.best_pattern, "best_pattern");
      expect_same(gathered.best_posterior, reference.subjects.best_posterior, "best_posterior");
      expect_same(gathered.diagonal_posterior, reference.subjects.diagonal_posterior, "diagonal_posterior");
      expect_same(e.subject_loglik, reference.subject_loglik, "subject_loglik");
      EXPECT_TRUE(same_bits(e.loglik, reference.loglik));
    }
    // A fit that keeps no summaries, and posterior() at its parameters (a
    // table of more than one subject).
    if (c.N == 1) continue;
    FitOptions keep;
    keep.numerics = Numerics::Factorised;
    keep.keep_posterior = false;
    keep.max_iter = 5;
    keep.threads = 3;
    if (whole.sign_codes) keep.sign_codes = whole.sign_codes;
    // The fit is told of the product background by this option, whereas posterior() above is given
    // only the weights in its parameters.
    if (c.product) keep.background = Background::Product;
    FitOptions drop = keep;
    drop.keep_summaries = false;
    const FitResult kept = fit(sim.observations(), rough_start(at), keep);
    const FitResult dropped = fit(sim.observations(), rough_start(at), drop);
    ASSERT_EQ(kept.subjects.best_posterior.size(), c.N);
    EXPECT_TRUE(dropped.subjects.best_pattern.empty() && dropped.subjects.best_posterior.empty() &&
                dropped.subjects.diagonal_posterior.empty());
    expect_same(dropped.params.mu, kept.params.mu, "mu");
    expect_same(dropped.loglik_history, kept.loglik_history, "loglik_history");
    // Copies the sign codes and the setting that keeps summaries from the reference options. The
    // thread count differs from the fit's 3, so the match below must not depend on it.
    EvaluationOptions after = whole;
    after.threads = 2;
    const Evaluation again = posterior(sim.observations(), dropped.params, after);
    expect_same(again.subjects.best_pattern, kept.subjects.best_pattern, "fit's best_pattern");
    expect_same(again.subjects.best_posterior, kept.subjects.best_posterior, "fit's best_posterior");
    expect_same(again.subjects.diagonal_posterior, kept.subjects.diagonal_posterior, "fit's diagonal_posterior");
  }
  // The exact engine keeps them or leaves them out, and hands over no blocks.
  const Params truth = true_model(2, 3);
  const Simulation sim = simulate(6, truth, 5);
  EvaluationOptions exact = exact_evaluation();
  exact.keep_summaries = false;
  EXPECT_TRUE(posterior(sim.observations(), truth, exact).subjects.best_pattern.empty());
  EXPECT_EQ(posterior(sim.observations(), truth, exact_evaluation()).subjects.best_pattern.size(), 6u * 3u);
  // keep_summaries is still false, which was accepted just above, so it is the callback that makes
  // the exact engine refuse.
  exact.summaries = [](std::size_t, const SubjectSummaries&) {};
  EXPECT_THROW(posterior(sim.observations(), truth, exact), InvalidInput);
}

}  // namespace
}  // namespace exlatent::testing
