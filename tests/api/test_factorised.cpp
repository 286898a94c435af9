// The factorised numerics through the C++ API: the non-diagonal weight in its
// two forms, patterns as class lists at J = 1000, missing cells, the
// per-dimension posteriors, and what exact mode refuses instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Down, null and up classes on every dimension, the prior mass given as the
// non-diagonal mass (delta underflows beyond J of a few hundred).
Params three_classes(std::size_t J, double mass = 0.2) {
  Params p;
  p.pi_diag = {0.1, 0.6, 0.1};
  p.nondiagonal_mass = mass;
  p.delta = delta_of_mass(mass, 3, J);
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-3.0, 0.0, 3.0});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0, 1.0});
  }
  return p;
}

// About one cell in `every` set missing, at places drawn from `seed`.
void drop_cells(Simulation& sim, std::size_t every, std::uint64_t seed) {
  std::mt19937_64 draw(seed);
  for (double& v : sim.values)
    if (draw() % every == 0) v = kNaN;
}

TEST(NondiagonalWeight, MassAndDeltaAreOneParameterInTwoForms) {
  struct Case {
    std::size_t K, J;
    double mass;
    double log10_delta;  // log10(mass / (K^J - K))
  };
  const Case cases[] = {
      {3, 2, 0.4, std::log10(0.4 / 6.0)},
      {2, 10, 0.5, std::log10(0.5 / 1022.0)},
      {3, 1000, 0.5, std::log10(0.5) - 1000 * std::log10(3.0)},  // delta itself is 0
      {4, 60, 1e-3, -3.0 - 60 * std::log10(4.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("K = " + std::to_string(c.K) + ", J = " + std::to_string(c.J));
    Params p;
    p.pi_diag.assign(c.K, 0.1);
    p.mu.assign(c.K * c.J, 0.0);
    p.sigma2.assign(c.K * c.J, 1.0);
    p.nondiagonal_mass = c.mass;
    p.delta = delta_of_mass(c.mass, c.K, c.J);
    EXPECT_NEAR(p.log10_delta(), c.log10_delta, 1e-12 * std::fabs(c.log10_delta));
    if (c.log10_delta > -300)
      EXPECT_NEAR(std::log10(p.delta), c.log10_delta, 1e-9 * std::fabs(c.log10_delta));
    else
      EXPECT_EQ(p.delta, 0.0);
    // Without the mass, it is derived from delta where delta is not 0.
    if (p.delta > 0) {
      Params from_delta = p;
      from_delta.nondiagonal_mass.reset();
      EXPECT_NEAR(from_delta.mass(), c.mass, 1e-14 * c.mass);
    }
    EXPECT_DOUBLE_EQ(log_pattern_count(c.K, c.J), static_cast<double>(c.J) * std::log(static_cast<double>(c.K)));
  }
  // Exact starts keep the division they always made.
  const Simulation sim = simulate(30, true_model(3, 4), 2);
  const Params start = default_start(sim.observations(), 3);
  EXPECT_EQ(start.delta, 0.5 / 78.0);
  EXPECT_EQ(start.nondiagonal_mass, 0.5);
}

TEST(ModelCounts, ProductBackgroundAddsItsFreeWeights) {
  EXPECT_EQ(free_parameter_count(3, 4, std::nullopt, Background::Product),
            free_parameter_count(3, 4) + 2);
  EXPECT_EQ(dimension_class_label("liver", 2), "liver:2");
  EXPECT_EQ(dimension_class_label("", 0), ":0");
}

// Partial sharing at J = 12: a quarter of the subjects off the diagonal, drawn
// from a background that is mostly null with a few down or up dimensions. The
// product fit spends K - 1 more parameters and earns them back in the BIC.
TEST(ProductBackground, FitsWeightsOnPartialSharingAndBeatsUniformInBic) {
  const std::size_t N = 600, K = 3, J = 12;
  Params truth = three_classes(J, 0.25);
  truth.background_weights = {0.08, 0.8, 0.12};
  const Simulation sim = simulate(N, truth, 21);
  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.keep_posterior = false;
  o.max_iter = 300;
  const Params start = default_start(sim.observations(), K);
  const FitResult uniform = fit(sim.observations(), start, o);
  o.background = Background::Product;
  const FitResult product = fit(sim.observations(), start, o);
  ASSERT_NE(uniform.ending, Ending::NumericalBreakdown);
  ASSERT_NE(product.ending, Ending::NumericalBreakdown);
  EXPECT_TRUE(uniform.params.background_weights.empty());
  ASSERT_EQ(product.params.background_weights.size(), K);
  double total = 0.0;
  for (double w : product.params.background_weights) {
    EXPECT_GT(w, 0.0);
    total += w;
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  // The null class dominates the fitted background, as in the truth.
  EXPECT_GT(product.params.background_weights[1], 0.6);
  EXPECT_EQ(product.n_free_parameters, uniform.n_free_parameters + (K - 1));
  EXPECT_EQ(product.n_free_parameters, free_parameter_count(K, J, std::nullopt, Background::Product));
  const double log_n = std::log(static_cast<double>(N));
  EXPECT_NEAR(product.bic, -2.0 * product.loglik + static_cast<double>(product.n_free_parameters) * log_n,
              1e-9 * std::fabs(product.bic));
  EXPECT_GT(product.loglik, uniform.loglik);
  EXPECT_LT(product.bic, uniform.bic);
}

// Sparse sharing: nearly every cell in the null class, 6% of subjects on
// no diagonal pattern. A background started uniform prices each of their
// patterns at 3^-J, the first step puts all the mass on the diagonal and
// the fit stops there, 100 nats and more below the fit from the truth;
// started from the data's class shares it reaches the same optimum.
TEST(ProductBackground, TheDefaultStartReachesTheFitFromTheTruthAtManyDimensions) {
  const struct {
    std::size_t J, N;
  } cases[] = {{100, 2000}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("J = " + std::to_string(c.J));
    Params truth;
    truth.pi_diag = {0.02, 0.9, 0.02};
    truth.nondiagonal_mass = 0.06;
    truth.delta = delta_of_mass(0.06, 3, c.J);
    truth.background_weights = {0.01, 0.98, 0.01};
    for (std::size_t j = 0; j < c.J; ++j) {
      truth.mu.insert(truth.mu.end(), {-3.0, 0.0, 3.0});
      truth.sigma2.insert(truth.sigma2.end(), {1.0, 1.0, 1.0});
    }
    const Simulation sim = simulate(c.N, truth, 5);
    FitOptions o;
    o.numerics = Numerics::Factorised;
    o.background = Background::Product;
    o.keep_posterior = false;
    const FitResult from_truth = fit(sim.observations(), truth, o);
    const FitResult from_default = fit(sim.observations(), default_start(sim.observations(), 3), o);
    ASSERT_EQ(from_truth.ending, Ending::Converged);
    ASSERT_EQ(from_default.ending, Ending::Converged);
    EXPECT_GT(from_default.loglik, from_truth.loglik - 1.0);
    EXPECT_GT(from_default.params.mass(), 0.5 * from_truth.params.mass());
  }
}

TEST(Refusals, ProductBackgroundNeedsFactorisedNumerics) {
  const Simulation sim = simulate(20, true_model(2, 3), 4);
  FitOptions o = exact_fit();
  o.background = Background::Product;
  try {
    fit(sim.observations(), true_model(2, 3), o);
    FAIL() << "no refusal";
  } catch (const InvalidInput& e) {
    EXPECT_NE(std::string(e.what()).find("the product background needs factorised numerics"), std::string::npos)
        << e.what();
    EXPECT_EQ(e.field(), "background");
    EXPECT_EQ(e.place().other_field, "numerics");
  }
  o.numerics = Numerics::Factorised;
  EXPECT_NO_THROW(fit(sim.observations(), true_model(2, 3), o));
}

TEST(ThousandDimensions, SimulateStartFitAndSummarise) {
  const std::size_t N = 300, J = 1000;
  const Params truth = three_classes(J);
  Simulation sim = simulate(N, truth, 7);
  ASSERT_EQ(sim.patterns.size(), N * J);
  drop_cells(sim, 37, 5);
  // The default start skips the missing cells and does not count patterns.
  const Params start = default_start(sim.observations(), 3);
  EXPECT_EQ(start.delta, 0.0);  // underflow
  EXPECT_EQ(start.nondiagonal_mass, 0.5);
  for (double m : start.mu) ASSERT_TRUE(std::isfinite(m));
  for (double v : start.sigma2) ASSERT_TRUE(std::isfinite(v) && v > 0);

  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.keep_posterior = false;
  o.max_iter = 30;
  o.sign_codes = sign_codes(3, J);
  const FitResult r = fit(sim.observations(), start, o);
  ASSERT_NE(r.ending, Ending::NumericalBreakdown) << r.breakdown->what;
  EXPECT_TRUE(std::isfinite(r.loglik));
  ASSERT_TRUE(r.params.nondiagonal_mass.has_value());
  EXPECT_GT(*r.params.nondiagonal_mass, 0.0);
  EXPECT_TRUE(std::isfinite(r.params.log10_delta()));
  ASSERT_EQ(r.subjects.best_pattern.size(), N * J);
  // Diagonal subjects are found whole, their missing cells included.
  std::size_t diagonal = 0, found = 0;
  for (std::size_t s = 0; s < N; ++s) {
    const std::uint16_t* truth_row = sim.patterns.data() + s * J;
    bool is_diagonal = true;
    for (std::size_t j = 1; j < J && is_diagonal; ++j) is_diagonal = truth_row[j] == truth_row[0];
    if (!is_diagonal) continue;
    ++diagonal;
    found += std::memcmp(truth_row, r.subjects.best_pattern.data() + s * J, J * sizeof(std::uint16_t)) == 0;
  }
  EXPECT_GT(diagonal, N / 2);
  EXPECT_EQ(found, diagonal);
  // The BIC counts the same parameters as at small J.
  EXPECT_EQ(r.n_free_parameters, free_parameter_count(3, J, o.sign_codes));
}

TEST(Refusals, ExactModeNamesTheMissingCellAndTheRemedy) {
  Simulation sim = simulate(10, true_model(2, 3), 4);
  sim.values[7] = kNaN;  // subject 3, dimension 2
  try {
    fit(sim.observations(), true_model(2, 3), exact_fit());
    FAIL() << "no refusal";
  } catch (const InvalidInput& e) {
    EXPECT_NE(std::string(e.what()).find("observation (subject 3, dimension 2) is nan"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("factorised numerics take NaN as a missing cell"), std::string::npos);
    EXPECT_EQ(e.field(), "observations");
    EXPECT_EQ(e.place().subject, 2u);
    EXPECT_EQ(e.place().dimension, 1u);
  }
  FitOptions o;
  o.numerics = Numerics::Factorised;
  EXPECT_NO_THROW(fit(sim.observations(), true_model(2, 3), o));
  EvaluationOptions e;
  e.numerics = Numerics::Factorised;
  EXPECT_NO_THROW(posterior(sim.observations(), true_model(2, 3), e));
  EXPECT_THROW(posterior(sim.observations(), true_model(2, 3), exact_evaluation()), InvalidInput);
}

TEST(Refusals, AKeptTableBeyondMemoryNamesTheOption) {
  Params p = three_classes(40);
  Simulation sim = simulate(5, p, 1);
  FitOptions o;
  o.numerics = Numerics::Factorised;
  try {
    fit(sim.observations(), p, o);
    FAIL() << "no refusal";
  } catch (const ResourceError& e) {
    EXPECT_NE(std::string(e.what()).find("set keep_posterior = false"), std::string::npos) << e.what();
    EXPECT_EQ(e.facts().field, "keep_posterior");
    EXPECT_EQ(e.facts().part, "posterior table");
    EXPECT_EQ(e.what(), e.facts().statement + "; set keep_posterior = false: factorised numerics need no table for "
                                              "the fit, the summaries or the per-dimension posteriors");
  }
  o.keep_posterior = false;
  o.max_iter = 2;
  EXPECT_NO_THROW(fit(sim.observations(), p, o));
}

// At fixed parameters the factorised evaluation agrees with the exact one
// where that holds, and its per-dimension posteriors are the sums of the
// table's columns over the other dimensions.
TEST(AtFixedParameters, FactorisedAgreesWithTheTableAndStreamsTheMarginals) {
  const std::size_t N = 70, K = 3, J = 4;
  const Params truth = true_model(K, J);
  const Simulation sim = simulate(N, truth, 11);
  EvaluationOptions exact = exact_evaluation();
  exact.keep_posterior = true;
  EvaluationOptions factorised = exact;
  factorised.numerics = Numerics::Factorised;
  factorised.keep_dimension_posteriors = true;
  std::vector<double> streamed(N * J * K, -1.0);
  std::size_t next = 0;
  factorised.dimension_posteriors = [&](std::size_t first, std::size_t count, std::span<const double> v) {
    EXPECT_EQ(first, next);
    next = first + count;
    std::copy(v.begin(), v.end(), streamed.begin() + first * J * K);
  };
  const Evaluation a = posterior(sim.observations(), truth, exact);
  const Evaluation b = posterior(sim.observations(), truth, factorised);
  EXPECT_EQ(next, N);
  EXPECT_EQ(streamed, b.dimension_posterior);
  EXPECT_NEAR(b.loglik, a.loglik, 1e-12 * std::fabs(a.loglik));
  ASSERT_EQ(b.subject_loglik.size(), N);
  ASSERT_EQ(b.posterior.size(), a.posterior.size());
  for (std::size_t i = 0; i < a.posterior.size(); ++i) ASSERT_NEAR(b.posterior[i], a.posterior[i], 1e-12) << i;
  EXPECT_EQ(b.subjects.best_pattern, a.subjects.best_pattern);
  const std::size_t P = 81;
  for (std::size_t s = 0; s < N; ++s)
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t k = 0; k < K; ++k) {
        double column_sum = 0.0;
        for (std::size_t q = 0; q < P; ++q)
          if (pattern_classes(q, K, J)[j] == static_cast<int>(k)) column_sum += a.posterior[s * P + q];
        ASSERT_NEAR(b.dimension_posterior[(s * J + j) * K + k], column_sum, 1e-12) << s << " " << j << " " << k;
      }
  // evaluate() gives the same likelihoods without the rows.
  const Evaluation c = evaluate(sim.observations(), truth, factorised);
  EXPECT_EQ(c.subject_loglik, b.subject_loglik);
  EXPECT_TRUE(c.dimension_posterior.empty());
}

// Simulated truth at J = 30 with 10 % of the cells missing: a fit from the
// default start finds the diagonal subjects' patterns. Measured at this seed:
// all 1630 diagonal subjects (down, null and up) have their true pattern as
// the most probable one (100 %); the test asks for 99 %. A mean of the down
// or up class rests on about 300 observations (standard error near 0.06).
TEST(Recovery, DiagonalSubjectsAtThirtyDimensionsWithTenPercentMissing) {
  const std::size_t N = 2000, J = 30, K = 3;
  const Params truth = three_classes(J);
  Simulation sim = simulate(N, truth, 3);
  drop_cells(sim, 10, 3);
  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.keep_posterior = false;
  o.sign_codes = sign_codes(K, J);
  const FitResult r = fit(sim.observations(), default_start(sim.observations(), K, o.sign_codes), o);
  ASSERT_EQ(r.ending, Ending::Converged);
  for (std::size_t i = 0; i < truth.mu.size(); ++i) EXPECT_NEAR(r.params.mu[i], truth.mu[i], 0.25) << i;
  for (std::size_t k = 0; k < K; ++k) EXPECT_NEAR(r.params.pi_diag[k], truth.pi_diag[k], 0.03) << k;
  std::size_t concordant = 0, found = 0;
  for (std::size_t s = 0; s < N; ++s) {
    const std::uint16_t* t = sim.patterns.data() + s * J;
    bool diagonal = true;
    for (std::size_t j = 1; j < J && diagonal; ++j) diagonal = t[j] == t[0];
    if (!diagonal) continue;
    ++concordant;
    found += std::memcmp(t, r.subjects.best_pattern.data() + s * J, J * sizeof(std::uint16_t)) == 0;
  }
  EXPECT_GE(static_cast<double>(found), 0.99 * static_cast<double>(concordant));
}

}  // namespace
}  // namespace exlatent::testing
