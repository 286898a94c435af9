// The rules of the model that fit() applies whatever the host: a start's
// prior sums to 1, every dimension's values have a variance a double holds,
// and Background::Both keeps the better of the two priors by BIC.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

// Runs a fit for its refusal alone: the result is discarded, and the text of an InvalidInput comes
// back, or "" when the fit completes. An exception of another type passes through to the calling
// test. `place` is written only on a refusal, so after an accepted fit it still holds what the
// caller put there.
std::string refusal(const Observations& data, const Params& start, const FitOptions& o,
                    InputPlace* place = nullptr) {
  try {
    fit(data, start, o);
  } catch (const InvalidInput& e) {
    if (place) *place = e.place();
    return e.what();
  }
  return "";
}

TEST(PriorMass, AStartWhoseWeightsDoNotSumToOneIsRefusedNamingItsFields) {
  const Simulation sim = simulate(40, true_model(3, 2), 5);
  struct Case {
    const char* name;
    Numerics numerics;
    std::vector<double> pi_diag;
    double delta;
    // nullopt leaves delta as the only source of the mass off the diagonal, under either numerics.
    std::optional<double> mass;
    // Looked for as a substring of the refusal, so a case may give just the start of the text.
    std::string message;  // "" accepted
  };
  // With K = 3 and J = 2 there are 9 patterns, 3 of them on the diagonal, so delta counts 6 times:
  // 0.9 + 6 x 0.01 = 0.96, and 0.9 + 6 x 0.02 = 1.02. The last two cases bracket the tolerance,
  // which has to lie between 1e-10 and 1e-8.
  const std::vector<Case> cases = {
      {"exact, weights and delta short of 1", Numerics::Exact, {0.2, 0.5, 0.2}, 0.01, std::nullopt,
       "pi_diag and delta give a prior mass of 0.96 (the weights plus 6 x delta), not 1"},
      // Exact numerics read delta only: a mass beside it changes nothing.
      {"exact reads delta, not the mass", Numerics::Exact, {0.2, 0.5, 0.2}, 0.1 / 6, 0.5, ""},
      {"factorised, weights and mass above 1", Numerics::Factorised, {0.2, 0.5, 0.2}, 0.0, 0.2,
       "pi_diag and nondiagonal_mass give a prior mass of 1.1, not 1"},
      {"factorised, mass derived from delta", Numerics::Factorised, {0.3, 0.3, 0.3}, 0.02, std::nullopt,
       "pi_diag and delta give a prior mass of 1.02"},
      {"weights alone, all of the mass", Numerics::Factorised, {0.3, 0.4, 0.3}, 0.0, 0.0, ""},
      {"off by 1e-8", Numerics::Factorised, {0.2, 0.5, 0.2}, 0.0, 0.1 + 1e-8,
       "pi_diag and nondiagonal_mass give a prior mass of 1.00000001, not 1"},
      {"off by 1e-10: rounding", Numerics::Factorised, {0.2, 0.5, 0.2}, 0.0, 0.1 + 1e-10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params start = true_model(3, 2);
    start.pi_diag = c.pi_diag;
    start.delta = c.delta;
    start.nondiagonal_mass = c.mass;
    FitOptions o;
    o.numerics = c.numerics;
    o.max_iter = 3;
    bool ran = false;
    // Set from inside the fit, this tells a start refused beforehand from one refused after
    // iterations had begun.
    o.progress = [&](const Progress&) { ran = true; };
    // prior_mass() and its tolerance have to give the same verdict as fit(), so that a caller can
    // test a start without running one.
    EXPECT_EQ(std::fabs(prior_mass(start, 2, c.numerics) - 1.0) <= prior_mass_tolerance, c.message.empty());
    InputPlace place;
    const std::string what = refusal(sim.observations(), start, o, &place);
    if (c.message.empty()) {
      EXPECT_EQ(what, "");
      EXPECT_TRUE(ran);
    } else {
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(place.field, "pi_diag");
      // The second field named is the one the mass was read from: nondiagonal_mass only if it is
      // set and the numerics are factorised, otherwise delta.
      EXPECT_EQ(place.other_field, c.mass && c.numerics == Numerics::Factorised ? "nondiagonal_mass" : "delta");
      EXPECT_FALSE(ran) << "the refusal comes before the fit runs";
    }
  }
}

TEST(ColumnSpread, AColumnTooSpreadForItsVarianceIsRefusedByFitAndDefaultStart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;  // 3 subjects x 2 dimensions
    // Counted from 0, while the message counts from 1; nullopt means that no column is at fault.
    std::optional<std::size_t> dimension;
    double largest;
  };
  // Values run subject by subject, so dimension 0 is entries 0, 2 and 4. In the second case both
  // columns are too spread and the first is reported, with its own largest magnitude 1e200 rather
  // than the 1e300 of the other. A difference of 2e154 squares to 4e308, above the largest double
  // of about 1.8e308.
  const std::vector<Case> cases = {
      {"values near the largest double of both signs", {1, 1e308, 2, -1e308, 0, 1e308}, 1, 1e308},
      {"the first of two such columns", {-1e200, 1e300, 1e200, -1e300, 0, 0}, 0, 1e200},
      // Beyond where a quick bound vouches for them, yet no spread at all.
      {"huge values that agree", {1e300, 1, 1e300, 2, 1e300, 3}, std::nullopt, 0},
      {"a missing cell is left out", {1e154, 1, nan, 2, 1e154, 3}, std::nullopt, 0},
      {"two values 2e154 apart overflow their squares", {1e154, 1, -1e154, 2, 1e154, 3}, 0, 1e154},
      {"ordinary z-scores", {-2.5, 0.3, 1.1, -0.7, 4.0, 2.2}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Observations data{c.values, 3, 2};
    const std::optional<ColumnSpread> fault = column_spread_fault(data);
    ASSERT_EQ(fault.has_value(), c.dimension.has_value());
    // Columns without a fault are checked through column_spread_fault() alone; no fit is run on
    // them.
    if (!fault) continue;
    EXPECT_EQ(fault->dimension, *c.dimension);
    EXPECT_EQ(fault->largest, c.largest);
    const std::string dimension = "dimension " + std::to_string(*c.dimension + 1) + ": values up to";
    for (Numerics numerics : {Numerics::Exact, Numerics::Factorised}) {
      FitOptions o;
      o.numerics = numerics;
      InputPlace place;
      const std::string what = refusal(data, true_model(3, 2), o, &place);
      EXPECT_NE(what.find(dimension), std::string::npos) << what;
      EXPECT_EQ(place.field, "observations");
      EXPECT_EQ(place.dimension, c.dimension);
      EXPECT_NE(what.find("too far apart for their variance"), std::string::npos) << what;
    }
    // default_start() reads the same columns to derive a start, so it has to refuse them itself,
    // before there is a start to give to fit().
    EXPECT_THROW(default_start(data, 3), InvalidInput);
  }
}

// Partial sharing at J = 12 (the product prior's gain) and an exchangeable
// background (where it buys nothing for its K - 1 weights).
TEST(BothBackgrounds, KeepsTheLowerBicAndReportsEachFit) {
  const std::size_t N = 600, K = 3, J = 12;
  Params partial = true_model(K, J);
  partial.background_weights = {0.08, 0.8, 0.12};
  const Params exchangeable = true_model(K, J);
  // Each truth is paired with the prior expected to win, so both outcomes of the choice are
  // exercised on the same N, K and J.
  for (const auto& [name, truth, winner] :
       {std::tuple{"partial sharing", partial, Background::Product},
        std::tuple{"exchangeable", exchangeable, Background::Uniform}}) {
    SCOPED_TRACE(name);
    const Simulation sim = simulate(N, truth, 21);
    FitOptions o;
    o.keep_posterior = false;
    o.max_iter = 300;
    Params start = default_start(sim.observations(), K);
    // A start's background weights serve the product fit, not the uniform one.
    start.background_weights = {0.2, 0.6, 0.2};
    o.background = Background::Both;
    const FitResult both = fit(sim.observations(), start, o);
    o.background = Background::Product;
    const FitResult product = fit(sim.observations(), start, o);
    o.background = Background::Uniform;
    Params uniform_start = start;
    // The separate uniform fit starts without weights, while the Both run was given them. Equal
    // results below therefore show that Both keeps the weights out of its uniform fit.
    uniform_start.background_weights.clear();
    const FitResult uniform = fit(sim.observations(), uniform_start, o);

    // The reports stand in a fixed order, uniform then product, whichever prior wins. The
    // assertion on the size has to come before the indexing.
    ASSERT_EQ(both.backgrounds.size(), 2u);
    EXPECT_EQ(both.backgrounds[0].background, Background::Uniform);
    EXPECT_EQ(both.backgrounds[1].background, Background::Product);
    // Each report is that prior's own fit, bit for bit.
    EXPECT_EQ(both.backgrounds[0].loglik, uniform.loglik);
    EXPECT_EQ(both.backgrounds[0].bic, uniform.bic);
    EXPECT_EQ(both.backgrounds[1].loglik, product.loglik);
    EXPECT_EQ(both.backgrounds[1].bic, product.bic);
    EXPECT_EQ(both.background, winner);
    // The top-level fields of the Both result have to come from the winning fit as a whole: means,
    // background weights and parameter count together, not only its BIC.
    const FitResult& kept = winner == Background::Product ? product : uniform;
    EXPECT_EQ(both.bic, std::min(uniform.bic, product.bic));
    EXPECT_EQ(both.params.mu, kept.params.mu);
    EXPECT_EQ(both.params.background_weights, kept.params.background_weights);
    EXPECT_EQ(both.n_free_parameters, kept.n_free_parameters);
    EXPECT_EQ(uniform.background, Background::Uniform);
    // A fit of a single prior leaves the list of reports empty.
    EXPECT_TRUE(uniform.backgrounds.empty());
  }
}

TEST(BothBackgrounds, NeedsFactorisedNumericsAndChecksBothStartsFirst) {
  const Simulation sim = simulate(40, true_model(3, 2), 5);
  FitOptions o = exact_fit();
  o.background = Background::Both;
  EXPECT_NE(refusal(sim.observations(), true_model(3, 2), o).find("trying both backgrounds needs factorised numerics"),
            std::string::npos);
  // Background weights of the wrong shape serve only the product fit, but
  // are refused before the uniform fit runs.
  o = FitOptions{};
  // Starting again from default options drops the exact numerics, so that the refusal below comes
  // from the weights and not from the check above.
  o.background = Background::Both;
  bool ran = false;
  o.progress = [&](const Progress&) { ran = true; };
  Params start = true_model(3, 2);
  // Two weights where K = 3 needs one for each class.
  start.background_weights = {0.5, 0.5};
  EXPECT_NE(refusal(sim.observations(), start, o), "");
  // Progress from the uniform fit would have set the flag, so the product start was checked before
  // either fit began.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace exlatent::testing
