// Calibration of the concordant list under four nulls: the realised false
// share against the Bayesian FDR estimate, theoretical and empirical null.
//   g++ -std=c++20 -O2 -Iinclude examples/calibration.cpp build/default/libexlatent_cpp.a -lpthread -o calibration
#include <exlatent/exlatent.hpp>
#include <cstdio>
#include <cmath>
#include <random>
using namespace exlatent;
// Data: null cells from a distribution given by `null_draw`, signal cells N(+-3, 1); patterns from the prior.
int main(int argc, char** argv) {
  const std::size_t N = 20000, J = 4;
  for (int scenario = 0; scenario < 4; ++scenario) {
    const char* what[] = {"null N(0,1) (the model)", "null N(0.3, 1.25^2)", "null t(4) scaled to sd 1", "null N(0.3,1.25^2), partial sharing 15%"};
    Params truth;
    const double mass = scenario == 3 ? 0.15 : 0.09;
    truth.pi_diag = {0.03, 1 - 0.06 - mass, 0.03};
    truth.nondiagonal_mass = mass;
    for (std::size_t j = 0; j < J; ++j) { truth.mu.insert(truth.mu.end(), {-3, 0, 3}); truth.sigma2.insert(truth.sigma2.end(), {1, 1, 1}); }
    truth.delta = delta_of_mass(mass, 3, J);
    Simulation sim = simulate(N, truth, 42 + scenario);
    std::mt19937_64 g(7 + scenario);
    std::normal_distribution<double> z(0, 1);
    std::chi_squared_distribution<double> chi(4);
    for (std::size_t c = 0; c < N * J; ++c) if (sim.patterns[c] == 1) {
      if (scenario == 1 || scenario == 3) sim.values[c] = 0.3 + 1.25 * z(g);
      if (scenario == 2) sim.values[c] = z(g) / std::sqrt(chi(g) / 4) / std::sqrt(2.0);
    }
    const Observations data = sim.observations();
    for (NullModel nm : {NullModel::Theoretical, NullModel::Empirical}) {
      FitOptions o; o.numerics = Numerics::Factorised; o.keep_posterior = false;
      o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J); o.null = nm;
      FitResult r = fit(data, default_start(data, 3, o.sign_codes), o);
      ConcordanceOptions co; co.sign_codes = {-1, 0, 1};
      Concordance c = concordance(data, r.params, co);
      std::vector<NullFit> nf = null_fit(data, r.params, {-1, 0, 1});
      std::printf("%-42s %-11s BIC %9.1f  null d1 %5.2f/%4.2f implied %5.2f/%4.2f tail %.3f%s |", what[scenario],
                  nm == NullModel::Empirical ? "empirical" : "theoretical", r.bic, nf[0].mean, nf[0].sd, nf[0].implied_mean, nf[0].implied_sd, nf[0].tail_share, nf[0].misfit ? " misfit" : ""); std::printf(" central %5.2f/%4.2f model %5.2f/%4.2f", nf[0].central_mean, nf[0].central_sd, nf[0].model_central_mean, nf[0].model_central_sd);
      for (double level : {0.05, 0.1}) {
        std::size_t n = c.list_size(level), wrong = 0;
        for (std::size_t i = 0; i < n; ++i) {
          std::size_t s = c.order[i]; std::uint16_t want = c.direction[s] == 1 ? 2 : 0; bool ok = true;
          for (std::size_t j = 0; j < J; ++j) ok = ok && sim.patterns[s * J + j] == want;
          wrong += !ok;
        }
        std::printf("  FDR %.2f: %zu listed, est %.3f, realised %.3f", level, n, n ? c.running_fdr[n - 1] : 0.0, n ? double(wrong) / n : 0.0);
      }
      std::printf("\n");
    }
  }
}
