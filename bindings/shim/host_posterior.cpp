// The posterior table of subjects under fixed parameters: the C++ API's
// posterior() in the host's mode, into the host's table.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "host_shims.h"
#include "status.hpp"

// Evaluates the posterior at the host's parameters without fitting, and changes none of them.
// Sizes and the table limit are settled first, then posterior() runs, and ez is written as the
// last step, so a failure reported earlier leaves the host's table as it was.
extern "C" void exlatent_host_posterior(const int* n_subj, const int* n_class, const int* n_dim,
                                        const double* x, const int* constrain, const int* sign_code,
                                        const double* pi_diag, const double* delta,
                                        const double* mu, const double* sigma2, double* ez,
                                        int* status, char* message, const int* message_size) {
  using namespace exlatent;
  host::guarded(status, message, message_size, [&] {
    const std::size_t N = host::count(n_subj), K = host::count(n_class), J = host::count(n_dim);
    const Observations data{{x, N * J}, N, J};
    const Params params{{pi_diag, pi_diag + K}, *delta, {mu, mu + J * K}, {sigma2, sigma2 + J * K}};
    // The hosts index their table with 32-bit integers.
    const std::uint64_t n_pattern = pattern_count(K, J);
    // Checked before posterior() is called, so an oversized request is refused before evaluation.
    // With K = 3 and J = 4, each subject takes 81 entries, and 26,512,144 subjects is the first
    // count refused.
    if (N * n_pattern >= (std::uint64_t{1} << 31))
      throw ResourceError("the posterior table of " + std::to_string(N) + " subjects x " +
                          std::to_string(n_pattern) + " patterns is too large (2^31 entries)");
    EvaluationOptions options;
    options.numerics = exlatent::Numerics::Exact;
    options.sign_codes = host::codes_of(*constrain >= 1, sign_code, J * K);
    options.keep_posterior = true;
    const Evaluation r = posterior(data, params, options);
    // Must stay ahead of the copy, or a table from a broken evaluation would reach ez.
    if (r.breakdown) throw host::BreakdownReport(r.breakdown->what);
    std::copy(r.posterior.begin(), r.posterior.end(), ez);
  });
}
