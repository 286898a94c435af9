// The posterior table of new subjects under fitted parameters, composed from
// the exported building blocks exactly as an expectation step composes them:
// the posterior pass, then the diagonal correction in its density form, which
// does not divide by delta.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/checks.hpp"
#include "exlatent.h"
#include "exlatent/exlatent.hpp"
#include "host_shims.h"
#include "status.hpp"

extern "C" void exlatent_host_posterior(const int* n_subj, const int* n_class,
                                        const int* n_dim, const double* x,
                                        const double* pi_diag, const double* delta,
                                        const double* mu, const double* sigma2, double* ez,
                                        int* status, char* message, const int* message_size) {
  using namespace exlatent;
  host::guarded(status, message, message_size, [&] {
    const std::size_t N = host::count(n_subj), K = host::count(n_class), J = host::count(n_dim);
    api::check_observations({{x, N * J}, N, J});
    api::check_class_count(K);
    api::check_params({{pi_diag, pi_diag + K}, *delta, {mu, mu + J * K}, {sigma2, sigma2 + J * K}},
                      J, false);
    const std::uint64_t n_pattern = pattern_count(K, J);
    if (N * n_pattern >= (std::uint64_t{1} << 31))
      throw ResourceError("the posterior table of " + std::to_string(N) + " subjects x " +
                          std::to_string(n_pattern) + " patterns is too large (2^31 entries)");

    const int start_level = 1;
    std::vector<int> pattern(J);
    for (int s = 1; s <= *n_subj; ++s) {
      std::fill(pattern.begin(), pattern.end(), 0);
      nest_ez_k(n_subj, n_class, n_dim, &s, &start_level, pattern.data(), ez, pi_diag, delta, x,
                mu, sigma2);
      const double diagonal = fkeltpart1_k(n_subj, n_class, n_dim, &s, pi_diag, delta, x, mu,
                                           sigma2);
      std::fill(pattern.begin(), pattern.end(), 0);
      const double pattern_sum = nest_of_fkeltpart2_k(n_subj, n_class, n_dim, &s, &start_level,
                                                      pattern.data(), x, mu, sigma2);
      const double likelihood = diagonal + *delta * pattern_sum;
      if (!(likelihood > 0.0) || !std::isfinite(likelihood))
        throw host::BreakdownReport("the likelihood of subject " + std::to_string(s) + " is " +
                                    api::format_real(likelihood) + " under these parameters");
      double* row = ez + static_cast<std::size_t>(s - 1) * n_pattern;
      for (int k = 0; k < *n_class; ++k) {
        std::fill(pattern.begin(), pattern.end(), k);
        const int q = index_of(n_class, n_dim, pattern.data());
        row[q] = prod_of(n_subj, n_class, n_dim, &s, n_dim, pattern.data(), x, mu, sigma2) *
                 pi_diag[k] / likelihood;
      }
    }
  });
}
