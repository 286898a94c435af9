// null_fit(): the per-dimension diagnostic of the null class. A null wider
// and shifted from N(0, 1) (0.3 + 1.25 z) fitted with the theoretical null is
// taken up by a signed class moved in beside it, which leaves the marginal's
// middle matched; the diagnostic still flags it. Data from the model, with
// well and with weakly separated classes, raise no flag under either null.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

constexpr std::size_t J = 4;

// N = 20000 subjects, classes at -separation, 0, separation with variance 1,
// the signed diagonal patterns weighing `signed_weight` each and the
// non-diagonal ones 0.09; the null cells then moved to shift + scale * z.
Simulation table(double separation, double signed_weight, double shift, double scale) {
  Params p;
  p.pi_diag = {signed_weight, 1 - 2 * signed_weight - 0.09, signed_weight};
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-separation, 0.0, separation});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0, 1.0});
  }
  p.nondiagonal_mass = 0.09;
  p.delta = delta_of_mass(0.09, 3, J);
  Simulation sim = simulate(20000, p, 42);
  for (std::size_t c = 0; c < sim.values.size(); ++c)
    if (sim.patterns[c] == 1) sim.values[c] = shift + scale * sim.values[c];
  return sim;
}

TEST(NullFit, FlagsASignedClassThatTakesUpTheNullAndNothingOnModelData) {
  struct Case {
    std::string name;
    double separation, signed_weight, shift, scale;
    NullModel null;
    bool absorbed;
  };
  const std::vector<Case> cases = {
      {"model, classes at 3, theoretical", 3, 0.03, 0, 1, NullModel::Theoretical, false},
      {"model, classes at 3, empirical", 3, 0.03, 0, 1, NullModel::Empirical, false},
      {"model, classes at 1.5 weighing 0.1, theoretical", 1.5, 0.1, 0, 1, NullModel::Theoretical, false},
      {"model, classes at 1.5 weighing 0.1, empirical", 1.5, 0.1, 0, 1, NullModel::Empirical, false},
      {"null 0.3 + 1.25 z, theoretical", 3, 0.03, 0.3, 1.25, NullModel::Theoretical, true},
      {"null 0.3 + 1.25 z, empirical", 3, 0.03, 0.3, 1.25, NullModel::Empirical, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Simulation sim = table(c.separation, c.signed_weight, c.shift, c.scale);
    const Observations data = sim.observations();
    FitOptions o;
    o.keep_posterior = false;
    o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J);
    o.null = c.null;
    const FitResult r = fit(data, choose_start(data, 3, o).start, o);
    const std::vector<NullFit> f = null_fit(data, r.params, {-1, 0, 1});
    ASSERT_EQ(f.size(), J);
    for (std::size_t j = 0; j < J; ++j) {
      SCOPED_TRACE("dimension " + std::to_string(j + 1));
      EXPECT_EQ(f[j].absorbed, c.absorbed) << "nearest signed class " << f[j].nearest_signed << " sd, "
                                           << f[j].central_nonnull << " of the middle called signed";
      if (c.absorbed) {
        EXPECT_TRUE(f[j].misfit);
      }
      if (c.shift == 0) {
        EXPECT_FALSE(f[j].misfit);
      }
      EXPECT_GT(f[j].central_cells, 0.5 * 20000 * 0.68 * (1 - 2 * c.signed_weight - 0.09));
    }
  }
}

// The rule alone, on the fields a shared fit adds up over its processes.
TEST(NullFit, TheMisfitRuleReadsTheFieldsAlone) {
  NullFit f;
  f.cells = 1000;
  f.tail_share = 0.05;
  f.central_sd = f.model_central_sd = 1.2;
  f.nearest_signed = 3;
  f.central_nonnull = 0.01;
  judge_null_fit(f);
  EXPECT_FALSE(f.misfit);
  struct Change {
    const char* name;
    void (*apply)(NullFit&);
  };
  const Change changes[] = {
      {"a signed class within 1 sd", [](NullFit& g) { g.nearest_signed = 0.8; }},
      {"a third of the middle called signed", [](NullFit& g) { g.central_nonnull = 0.33; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    NullFit g = f;
    c.apply(g);
    judge_null_fit(g);
    EXPECT_TRUE(g.absorbed);
    EXPECT_TRUE(g.misfit);
  }
  NullFit none = f;
  none.cells = 0;
  none.nearest_signed = 0;
  judge_null_fit(none);
  EXPECT_FALSE(none.misfit);
}

}  // namespace
}  // namespace exlatent::testing
