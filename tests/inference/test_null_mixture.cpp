// The null as a normal scale mixture (two classes coded 0 sharing a mean
// under the empirical null, product background): a null with heavier tails
// than a normal one, where one fitted normal null calls null subjects in the
// tails concordant.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <exlatent/exlatent.hpp>

namespace exlatent {
namespace {

constexpr std::size_t kDims = 4;

// Signal cells N(+-3, 1) with the patterns of the model (3 % up and 3 % down
// on every dimension, 9 % non-diagonal); the null cells drawn from N(0, 1),
// or from t with 4 degrees of freedom scaled to sd 1.
Simulation heavy_or_normal(std::size_t N, bool heavy, std::uint64_t seed) {
  Params truth;
  truth.pi_diag = {0.03, 0.85, 0.03};
  truth.nondiagonal_mass = 0.09;
  for (std::size_t j = 0; j < kDims; ++j) {
    truth.mu.insert(truth.mu.end(), {-3, 0, 3});
    truth.sigma2.insert(truth.sigma2.end(), {1, 1, 1});
  }
  truth.delta = delta_of_mass(0.09, 3, kDims);
  Simulation sim = simulate(N, truth, seed);
  if (heavy) {
    std::mt19937_64 g(seed + 1);
    std::normal_distribution<double> z(0.0, 1.0);
    std::chi_squared_distribution<double> chi(4);
    for (std::size_t c = 0; c < N * kDims; ++c)
      if (sim.patterns[c] == 1) sim.values[c] = z(g) / std::sqrt(chi(g) / 4) / std::sqrt(2.0);
  }
  return sim;
}

struct ListFigures {
  std::size_t listed = 0;
  double estimated = 0, realised = 0;
  // The binomial sampling error of the realised share about the estimate.
  double sampling_sd() const { return std::sqrt(estimated * (1 - estimated) / double(listed)); }
};

struct MixtureFit {
  FitResult result;
  ListFigures list;
};

// A fit with one null class (n_null = 1: -1, 0, 1) or a mixture of n_null,
// and its list at `level` against the truth.
MixtureFit fit_and_list(const Simulation& sim, std::size_t n_null, double level) {
  const std::vector<int> signs = null_mixture_signs(std::vector<int>{-1, 0, 1}, n_null);
  const std::vector<int> codes = dimension_sign_codes(signs, kDims);
  FitOptions o;
  o.keep_posterior = false;
  o.sign_codes = codes;
  o.null = NullModel::Empirical;
  o.background = n_null > 1 ? Background::Product : Background::Uniform;
  const Observations data = sim.observations();
  Params start = default_start(data, signs.size(), codes);
  spread_null_classes(start, codes);
  MixtureFit out{fit(data, start, o), {}};
  ConcordanceOptions co;
  co.sign_codes = signs;
  const Concordance c = concordance(data, out.result.params, co);
  const std::size_t n = c.list_size(level);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = c.order[i];
    const std::uint16_t want = c.direction[s] == 1 ? 2 : 0;
    bool right = true;
    for (std::size_t j = 0; j < kDims; ++j) right = right && sim.patterns[s * kDims + j] == want;
    wrong += !right;
  }
  out.list = {n, n ? c.running_fdr[n - 1] : 0.0, n ? double(wrong) / double(n) : 0.0};
  return out;
}

// Under a t(4) null one fitted normal null is too light in the tails: its
// list at 0.10 runs more than four sampling errors above the estimate. The
// two-class mixture brings it within two, its classes sharing each
// dimension's mean, one narrower and one wider than the data's sd of 1.
TEST(NullMixture, BringsTheListsFalseShareToItsEstimateUnderHeavyTails) {
  const Simulation sim = heavy_or_normal(20000, true, 44);
  const MixtureFit one = fit_and_list(sim, 1, 0.10), two = fit_and_list(sim, 2, 0.10);
  ASSERT_GT(one.list.listed, 800u);
  ASSERT_GT(two.list.listed, 800u);
  EXPECT_GT(one.list.realised - one.list.estimated, 4 * one.list.sampling_sd())
      << one.list.realised << " realised against " << one.list.estimated;
  EXPECT_LT(std::fabs(two.list.realised - two.list.estimated), 2 * two.list.sampling_sd())
      << two.list.realised << " realised against " << two.list.estimated;
  // The mixture fits these data better by far, its extra parameters counted.
  EXPECT_LT(two.result.bic, one.result.bic - 500);
  const Params& p = two.result.params;
  for (std::size_t j = 0; j < kDims; ++j) {
    const std::size_t cell = j * 4;
    EXPECT_EQ(p.mu[cell + 1], p.mu[cell + 2]) << "dimension " << j + 1;
    EXPECT_LT(p.sigma2[cell + 1], 1.0);
    EXPECT_GT(p.sigma2[cell + 2], 2.0);
    EXPECT_LE(p.mu[cell], p.mu[cell + 1]);
    EXPECT_GE(p.mu[cell + 3], p.mu[cell + 1]);
  }
  EXPECT_EQ(class_names(p, null_mixture_signs(std::vector<int>{-1, 0, 1}, 2)),
            (std::vector<std::string>{"down", "null", "null_wide", "up"}));
}

// On data from the model (a normal null) the mixture costs nothing: the list
// at 0.05 stays calibrated and nearly as long, and the BIC prefers one null.
TEST(NullMixture, CostsNothingOnANormalNull) {
  const Simulation sim = heavy_or_normal(20000, false, 42);
  const MixtureFit one = fit_and_list(sim, 1, 0.05), two = fit_and_list(sim, 2, 0.05);
  EXPECT_LT(std::fabs(two.list.realised - two.list.estimated), 2.5 * two.list.sampling_sd())
      << two.list.realised << " realised against " << two.list.estimated;
  EXPECT_GT(double(two.list.listed), 0.97 * double(one.list.listed));
  EXPECT_GT(two.result.bic, one.result.bic);
}

// The shared mean takes one parameter away from each further null class on
// each dimension; the theoretical null fixes them all as before.
TEST(NullMixture, FreeParametersCountOneVarianceForEachFurtherNull) {
  const std::vector<int> two = dimension_sign_codes(std::vector<int>{-1, 0, 0, 1}, 3);
  const std::vector<int> three = dimension_sign_codes(std::vector<int>{-1, 0, 0, 0, 1}, 3);
  EXPECT_EQ(free_parameter_count(4, 3, two, Background::Uniform, NullModel::Empirical), 4u + 2 * 12 - 3);
  EXPECT_EQ(free_parameter_count(5, 3, three, Background::Product, NullModel::Empirical), 5u + 2 * 15 - 6 + 4);
  EXPECT_EQ(free_parameter_count(4, 3, two, Background::Uniform, NullModel::Theoretical), 4u + 2 * 6);
}

TEST(NullMixture, SignsAndStartsOfTheMixture) {
  EXPECT_EQ(null_mixture_signs(std::vector<int>{-1, 0, 1}, 2), (std::vector<int>{-1, 0, 0, 1}));
  EXPECT_EQ(null_mixture_signs(std::vector<int>{-1, -1, 0, 1, 1}, 3), (std::vector<int>{-1, -1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(null_mixture_signs(std::vector<int>{0, 1}, 1), (std::vector<int>{0, 1}));
  for (const std::vector<int>& bad : {std::vector<int>{-1, 1}, std::vector<int>{-1, 0, 0, 1}})
    EXPECT_THROW(null_mixture_signs(bad, 2), InvalidInput);
  EXPECT_THROW(null_mixture_signs(std::vector<int>{-1, 0, 1}, 0), InvalidInput);

  // Per-cell codes: on dimension 2 the second null is the class at index 3.
  Params p;
  p.pi_diag = {0.25, 0.25, 0.25, 0.25};
  p.mu = {-3, 0.1, 0, 3, -3, 0.2, 3, 0};
  p.sigma2 = {1, 1.5, 1, 1, 1, 2, 1, 1};
  const std::vector<int> codes = {-1, 0, 0, 1, -1, 0, 1, 0};
  spread_null_classes(p, codes);
  EXPECT_EQ(p.mu, (std::vector<double>{-3, 0.1, 0.1, 3, -3, 0.2, 3, 0.2}));
  EXPECT_EQ(p.sigma2, (std::vector<double>{1, 1.5, 6, 1, 1, 2, 1, 8}));
  EXPECT_THROW(spread_null_classes(p, std::vector<int>{-1, 0, 0, 1}), InvalidInput);
}

}  // namespace
}  // namespace exlatent
