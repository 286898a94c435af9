// The factorised engine against the exact engine (through the C++ API) on data
// where the exact densities do not underflow: 50 iterations of both orders in
// both modes, with and without sign codes that bind, must leave parameters and
// log-likelihood within 1e-10 relative. Both compute the same steps; only the
// order of their sums differs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"
#include "factorised/fixture.hpp"

namespace exlatent::testing {
namespace {

struct Shape {
  std::size_t K, J, n;
};

const std::vector<Shape> kShapes = {
    {2, 2, 300}, {2, 5, 300}, {2, 7, 300}, {3, 2, 300}, {3, 4, 300},
    {3, 6, 300}, {4, 3, 300}, {4, 5, 300}, {3, 7, 300}, {4, 7, 200},
};

enum class Mode { Unconstrained, FreeCodes, BindingCodes };

struct Case {
  Shape shape;
  Order order;
  Mode mode;
};

std::string name_of(const Case& c) {
  return "K" + std::to_string(c.shape.K) + "_J" + std::to_string(c.shape.J) +
         (c.order == Order::ExpectationFirst ? "_efirst" : "_mfirst") +
         (c.mode == Mode::Unconstrained ? "_unconstrained"
          : c.mode == Mode::FreeCodes   ? "_free_codes"
                                        : "_binding_codes");
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Shape& s : kShapes)
    for (Order o : {Order::ExpectationFirst, Order::MaximisationFirst})
      for (Mode m : {Mode::Unconstrained, Mode::FreeCodes, Mode::BindingCodes}) out.push_back({s, o, m});
  return out;
}

// Codes that bind: the lowest class kept at or below 0, the highest at or
// above 0, and on dimension 1 one cell fixed at mean 0 and variance 1.
std::vector<int> codes_for(const Shape& s, Mode m) {
  std::vector<int> codes(s.J * s.K, 2);
  if (m != Mode::BindingCodes) return codes;
  for (std::size_t j = 0; j < s.J; ++j) {
    codes[j * s.K] = -1;
    codes[j * s.K + s.K - 1] = 1;
  }
  codes[s.K / 2] = 0;
  return codes;
}

class AgainstExact : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstExact, FiftyIterations) {
  const Case& c = GetParam();
  const Shape& sh = c.shape;
  const Table t = simulate(100 + sh.K * 10 + sh.J, sh.n, sh.J, sh.K, 0.0, 2.0);
  fz::Parameters start = start_values(7 + sh.J, sh.J, sh.K, 2.0);
  if (c.order == Order::MaximisationFirst && c.mode == Mode::Unconstrained) {
    // This mode divides each new diagonal posterior by the likelihood of the
    // previous parameters, so from a poor start some subjects' rows grow
    // beyond 1 and the exact fit drives a variance to 0. Start it near a fit.
    fz::Settings warm;
    warm.max_iter = 200;
    fz::fit(t.problem(), start, warm);
  }
  const std::vector<int> codes = codes_for(sh, c.mode);
  const int iterations = 50;

  // The exact engine; its maximisation-first fit starts from the table of the
  // starting values' posteriors, as the factorised fit does.
  Params exact_start{start.pi_diag, fz::delta(start.nondiagonal_mass, sh.K, sh.J), start.mu, start.sigma2};
  FitOptions o;
  o.order = c.order;
  o.max_iter = iterations;
  o.tol = 0;
  o.numerics = Numerics::Exact;
  o.keep_posterior = false;
  if (c.mode != Mode::Unconstrained) o.sign_codes = codes;
  const Enumerated at_start = enumerate(t, start);
  if (c.order == Order::MaximisationFirst) o.start_posterior = at_start.posterior;
  const FitResult exact = exlatent::fit(Observations{t.x, sh.n, sh.J}, exact_start, o);
  ASSERT_EQ(exact.ending, Ending::IterationCap) << (exact.breakdown ? exact.breakdown->what : "");

  fz::Parameters p = start;
  fz::Settings s;
  s.order = c.order;
  s.constrained = c.mode != Mode::Unconstrained;
  s.sign_code = codes.data();
  s.max_iter = iterations;
  s.tol = 0;
  const fz::Outcome out = fz::fit(t.problem(), p, s);
  ASSERT_EQ(out.iterations, iterations);
  EXPECT_FALSE(out.converged);

  const double tol = 1e-10;
  EXPECT_LT(relative_difference(out.loglik, exact.loglik), tol) << out.loglik << " vs " << exact.loglik;
  for (std::size_t k = 0; k < sh.K; ++k)
    EXPECT_LT(relative_difference(p.pi_diag[k], exact.params.pi_diag[k]), tol) << "class " << k;
  EXPECT_LT(relative_difference(fz::delta(p.nondiagonal_mass, sh.K, sh.J), exact.params.delta), tol);
  for (std::size_t i = 0; i < sh.J * sh.K; ++i) {
    // A mean is compared on the scale of its class's spread (a mean near 0
    // has no relative digits to compare).
    const double scale = std::max(std::fabs(exact.params.mu[i]), std::sqrt(exact.params.sigma2[i]));
    EXPECT_LT(std::fabs(p.mu[i] - exact.params.mu[i]), tol * scale) << "cell " << i;
    EXPECT_LT(relative_difference(p.sigma2[i], exact.params.sigma2[i]), tol) << "cell " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgainstExact, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace exlatent::testing
