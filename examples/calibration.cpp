// Calibration of the concordant list under four nulls: the realised false
// share against the Bayesian FDR estimate, for several ways of fitting the
// null (theoretical, empirical, and a two-class normal scale mixture null
// under the empirical null).
//   g++ -std=c++20 -O2 -Iinclude examples/calibration.cpp build/default/libexlatent_cpp.a -lpthread -o calibration
//   ./calibration [N]
#include <exlatent/exlatent.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
using namespace exlatent;

namespace {

// Simulates four data sets with known class patterns and fits each in every configured way, then
// prints one line per pair. A line shows the fitted null classes and, at two FDR levels, the
// estimated error beside the share of listed subjects whose true pattern is wrong. All ways within
// a scenario see the same data, so their lines can be compared directly.
struct Way {
  const char* name;
  std::size_t null_classes;  // the null as a scale mixture of this many classes coded 0
  NullModel null;
  Background background;
};

}  // namespace

// Data: null cells from a distribution given by the scenario, signal cells
// N(+-3, 1); patterns from the prior.
int main(int argc, char** argv) {
  const std::size_t N = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000, J = 4;
  const std::vector<Way> ways = {
      {"1 null, theoretical", 1, NullModel::Theoretical, Background::Uniform},
      {"1 null, empirical", 1, NullModel::Empirical, Background::Uniform},
      {"1 null, empirical, product", 1, NullModel::Empirical, Background::Product},
      {"2 nulls, empirical, uniform", 2, NullModel::Empirical, Background::Uniform},
      {"2 nulls, empirical, product", 2, NullModel::Empirical, Background::Product},
      {"3 nulls, empirical, product", 3, NullModel::Empirical, Background::Product},
  };
  for (int scenario = 0; scenario < 4; ++scenario) {
    const char* what[] = {"null N(0,1) (the model)", "null N(0.3, 1.25^2)", "null t(4) scaled to sd 1",
                          "null N(0.3,1.25^2), partial sharing 15%"};
    Params truth;
    const double mass = scenario == 3 ? 0.15 : 0.09;
    // The null class takes what the two signal classes and the non-diagonal mass leave, so the
    // prior sums to 1: 0.85 when mass is 0.09, 0.79 when it is 0.15.
    truth.pi_diag = {0.03, 1 - 0.06 - mass, 0.03};
    truth.nondiagonal_mass = mass;
    for (std::size_t j = 0; j < J; ++j) { truth.mu.insert(truth.mu.end(), {-3, 0, 3}); truth.sigma2.insert(truth.sigma2.end(), {1, 1, 1}); }
    truth.delta = delta_of_mass(mass, 3, J);
    // Seeds depend on the scenario alone, so repeated runs with the same build and N reuse the
    // same data.
    Simulation sim = simulate(N, truth, 42 + scenario);
    std::mt19937_64 g(7 + scenario);
    std::normal_distribution<double> z(0, 1);
    std::chi_squared_distribution<double> chi(4);
    // Pattern value 1 is the class with true mean 0; cells of classes 0 and 2 keep their simulated
    // values, as does everything in scenario 0.
    for (std::size_t c = 0; c < N * J; ++c) if (sim.patterns[c] == 1) {
      if (scenario == 1 || scenario == 3) sim.values[c] = 0.3 + 1.25 * z(g);
      // A t variable with 4 degrees of freedom has variance 4 / (4 - 2) = 2, hence the final
      // division by sqrt(2).
      if (scenario == 2) sim.values[c] = z(g) / std::sqrt(chi(g) / 4) / std::sqrt(2.0);
    }
    const Observations data = sim.observations();
    for (const Way& way : ways) {
      const std::vector<int> signs = null_mixture_signs(std::vector<int>{-1, 0, 1}, way.null_classes);
      FitOptions o; o.numerics = Numerics::Factorised; o.keep_posterior = false; o.max_iter = 2000;
      o.sign_codes = dimension_sign_codes(signs, J); o.null = way.null; o.background = way.background;
      Params start = default_start(data, signs.size(), o.sign_codes);
      // Classes that start with equal means and variances get equal updates in EM, so the null
      // classes have to be separated before the fit.
      spread_null_classes(start, *o.sign_codes);
      FitResult r = fit(data, start, o);
      ConcordanceOptions co; co.sign_codes = signs;
      Concordance c = concordance(data, r.params, co);
      std::vector<NullFit> nf = null_fit(data, r.params, signs);
      const std::size_t K = signs.size();
      std::string nulls;
      // mu and sigma2 are stored row by row per dimension, so indexing by k alone reads the first
      // dimension, printed as mean/sd and prior weight.
      for (std::size_t k = 0; k < K; ++k)
        if (signs[k] == 0) {
          char b[80];
          std::snprintf(b, sizeof b, " %.2f/%.2f w%.3f", r.params.mu[k], std::sqrt(r.params.sigma2[k]), r.params.pi_diag[k]);
          nulls += b;
        }
      std::printf("%-40s | %-27s | BIC %9.1f it %4d mass %.3f d1 nulls%s tail %.3f/%.3f%s |", what[scenario], way.name,
                  r.bic, r.iterations, r.params.mass(), nulls.c_str(), nf[0].tail_share, nf[0].expected_tail_share,
                  nf[0].misfit ? " misfit" : "");
      for (double level : {0.05, 0.1}) {
        std::size_t n = c.list_size(level), wrong = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // Classes 2 and 0 here index the three true classes, not the fitted ones, whose number
          // varies with the way. A subject counts as correct when all four dimensions match:
          // 2,2,2,1 is wrong for direction 1.
          std::size_t s = c.order[i]; std::uint16_t want = c.direction[s] == 1 ? 2 : 0; bool ok = true;
          for (std::size_t j = 0; j < J; ++j) ok = ok && sim.patterns[s * J + j] == want;
          wrong += !ok;
        }
        // An empty list prints zeros, since n - 1 would wrap and the share would divide by zero.
        // With 12 wrong among 200 listed, the realised share is 0.060.
        std::printf("  @%.2f: %zu listed, est %.3f, realised %.3f", level, n, n ? c.running_fdr[n - 1] : 0.0, n ? double(wrong) / n : 0.0);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}
