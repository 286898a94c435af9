// How closely scaled numerics follow exact numerics where exact stays finite:
// the largest relative difference of any parameter and of the log-likelihood
// after a fit, over both orders and both modes and a few shapes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "exlatent/exlatent.hpp"

namespace {

// Dividing by the larger magnitude makes the result symmetric in a and b: 2 and 1 give 0.5 either
// way round. Two zeros count as equal, which avoids 0/0.
double relative(double a, double b) {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return scale == 0.0 ? 0.0 : std::fabs(a - b) / scale;
}

// Elements are paired by index over the length of a, so b must be at least as long. Empty input
// gives 0.
double worst(const std::vector<double>& a, const std::vector<double>& b) {
  double w = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) w = std::max(w, relative(a[i], b[i]));
  return w;
}

// The diagonal patterns share a mass of 0.6 equally and the remaining patterns share 0.4, so the
// probabilities sum to 1. Means and variances are stored dimension by dimension, with the K
// classes adjacent.
exlatent::Params model(std::size_t K, std::size_t J) {
  exlatent::Params p;
  p.pi_diag.assign(K, 0.6 / static_cast<double>(K));
  p.delta = 0.4 / static_cast<double>(exlatent::pattern_count(K, J) - K);
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      // Centred on zero and 3 apart: -3, 0, 3 for K = 3 and -1.5, 1.5 for K = 2.
      p.mu.push_back((static_cast<double>(k) - 0.5 * static_cast<double>(K - 1)) * 3.0);
      p.sigma2.push_back(1.0 + 0.1 * static_cast<double>(k));
    }
  return p;
}

}  // namespace

int main() {
  std::printf("K J N    order    mode         iterations  max rel. params  rel. loglik\n");
  for (auto [K, J] : {std::pair<std::size_t, std::size_t>{2, 4}, {3, 3}, {3, 5}})
    for (bool constrained : {true, false})
      for (auto order : {exlatent::Order::ExpectationFirst, exlatent::Order::MaximisationFirst}) {
        const std::size_t N = 2000;
        const exlatent::Params truth = model(K, J);
        const exlatent::Simulation sim = exlatent::simulate(N, truth, 7);
        exlatent::FitOptions o;
        o.order = order;
        o.max_iter = 100;
        o.tol = 0.0;
        std::vector<int> codes;
        // The codes follow the signs of the model's means, in the same layout: -1, 0, 1 for K = 3
        // and -1, 1 for K = 2.
        for (std::size_t j = 0; j < J; ++j)
          for (std::size_t k = 0; k < K; ++k)
            codes.push_back(K == 3 ? static_cast<int>(k) - 1 : (k == 0 ? -1 : 1));
        if (constrained) o.sign_codes = codes;
        // Needs the sign codes already set in o; they stay unset in unconstrained mode. Both fits
        // begin from this one start.
        const exlatent::Params start = exlatent::default_start(sim.observations(), K, o.sign_codes);
        std::vector<double> table;
        if (order == exlatent::Order::MaximisationFirst) {
          // The posterior of the start as an expectation-first fit's first table.
          exlatent::FitOptions first = o;
          // The copy keeps the mode and the numerics of o, which is not yet switched to scaled, so
          // both compared fits receive the same table.
          first.order = exlatent::Order::ExpectationFirst;
          first.max_iter = 1;
          table = exlatent::fit(sim.observations(), start, first).posterior;
          o.start_posterior = table;
        }
        const exlatent::FitResult exact = exlatent::fit(sim.observations(), start, o);
        // Nothing else in o changes, so any difference comes from the numerics.
        o.numerics = exlatent::Numerics::Scaled;
        const exlatent::FitResult scaled = exlatent::fit(sim.observations(), start, o);
        double params = std::max({worst(exact.params.pi_diag, scaled.params.pi_diag),
                                  relative(exact.params.delta, scaled.params.delta),
                                  worst(exact.params.mu, scaled.params.mu),
                                  worst(exact.params.sigma2, scaled.params.sigma2)});
        // The last column is the worst difference over the whole log-likelihood history, not just
        // its final entry.
        std::printf("%zu %zu %zu %s %s %10d  %15.3e  %11.3e\n", K, J, N,
                    order == exlatent::Order::ExpectationFirst ? "E-first" : "M-first",
                    constrained ? "constrained  " : "unconstrained", exact.iterations, params,
                    worst(exact.loglik_history, scaled.loglik_history));
      }
  return 0;
}
