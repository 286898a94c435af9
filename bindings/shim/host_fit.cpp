// The bindings' routines: host arrays in, the C++ API's fit and default start,
// host arrays out. No exception crosses into the host.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "host_shims.h"
#include "status.hpp"

namespace {

using exlatent::host::codes_of;
using exlatent::host::count;
using exlatent::host::guarded;

}  // namespace

// Each routine turns the host's pointers into sizes, makes one API call inside guarded, and copies
// results back once that call has returned, so an exception from the API leaves the host's
// parameter arrays as they came in. The fit zeroes its counters and criteria before entering
// guarded, which gives them defined values on failure too. In the fit, pi_diag, delta, mu and
// sigma2 carry the start in and the fitted values out through the same memory.
extern "C" void exlatent_host_fit(const int* n_subj, const int* n_class, const int* n_dim,
                                  const double* x, const int* order, const int* constrain,
                                  const int* sign_code, const int* max_iter, const double* tol,
                                  const int* threads, const int* trace, double* pi_diag,
                                  double* delta, double* mu, double* sigma2, double* ez,
                                  double* loglik, int* converged, int* iterations,
                                  double* history, const int* history_capacity,
                                  int* history_length, int* n_free, double* bic, double* aic,
                                  int* status, char* message, const int* message_size) {
  *converged = 0;
  *iterations = 0;
  *history_length = 0;
  *n_free = 0;
  *bic = 0.0;
  *aic = 0.0;
  guarded(status, message, message_size, [&] {
    const std::size_t N = count(n_subj), K = count(n_class), J = count(n_dim);
    const std::size_t cells = J * K;
    const exlatent::Observations data{{x, N * J}, N, J};
    // The vectors are copies of the host's arrays, so overwriting those arrays after the fit
    // cannot disturb the start.
    const exlatent::Params start{{pi_diag, pi_diag + K}, *delta, {mu, mu + cells},
                                 {sigma2, sigma2 + cells}};
    exlatent::FitOptions options;
    options.numerics = exlatent::Numerics::Exact;  // the drivers' bits
    options.order = *order == 1 ? exlatent::Order::MaximisationFirst
                                : exlatent::Order::ExpectationFirst;
    options.max_iter = *max_iter;
    options.tol = *tol;
    options.sign_codes = codes_of(*constrain >= 1, sign_code, cells);
    // A negative int cast straight to unsigned would become a huge thread count, so it is mapped
    // to 0 first.
    options.threads = *threads > 0 ? static_cast<unsigned>(*threads) : 0u;
    options.trace = *trace == 1 ? stdout : nullptr;
    const std::uint64_t n_pattern = exlatent::pattern_count(K, J);
    // Dividing instead of multiplying keeps the test itself from wrapping, and N > 0 guards the
    // division. With K = 3 and J = 4 there are 81 patterns, so 20000 subjects need 1,620,000
    // entries.
    if (N > 0 && n_pattern > SIZE_MAX / N)
      throw exlatent::ResourceError("the posterior table of " + std::to_string(N) +
                                    " subjects x " + std::to_string(n_pattern) +
                                    " patterns does not fit in memory");
    const std::size_t table = N * static_cast<std::size_t>(n_pattern);
    // ez is an input in this order alone; otherwise its incoming contents are not handed to the
    // fit.
    if (options.order == exlatent::Order::MaximisationFirst) options.start_posterior = {ez, table};

    const exlatent::FitResult r = exlatent::fit(data, start, options);
    // The host's own output comes after the trace, whatever buffering its
    // standard output has.
    if (options.trace != nullptr) std::fflush(options.trace);

    std::copy(r.params.pi_diag.begin(), r.params.pi_diag.end(), pi_diag);
    *delta = r.params.delta;
    std::copy(r.params.mu.begin(), r.params.mu.end(), mu);
    std::copy(r.params.sigma2.begin(), r.params.sigma2.end(), sigma2);
    *loglik = r.loglik;
    *converged = r.converged ? 1 : 0;
    *iterations = r.iterations;
    // A short buffer keeps the earliest entries: 8 values with capacity 5 store the first 5 and
    // report length 5. A negative capacity counts as 0.
    const std::size_t kept = std::min(r.loglik_history.size(), count(history_capacity));
    std::copy_n(r.loglik_history.begin(), kept, history);
    *history_length = static_cast<int>(kept);
    *n_free = static_cast<int>(r.n_free_parameters);
    *bic = r.bic;
    *aic = r.aic;
    // Thrown after the parameters, history and criteria are copied out but before the table is, so
    // the host gets those values along with the breakdown status while ez stays untouched.
    if (r.breakdown) throw exlatent::host::BreakdownReport(r.breakdown->what);
    // No iteration in expectation-first order leaves no table; the host's
    // stays as it was.
    if (r.posterior.size() == table) std::copy(r.posterior.begin(), r.posterior.end(), ez);
  });
}

extern "C" void exlatent_host_default_start(const int* n_subj, const int* n_class,
                                            const int* n_dim, const double* x,
                                            const int* sign_code, const int* has_signs,
                                            double* pi_diag, double* delta, double* mu,
                                            double* sigma2, int* status, char* message,
                                            const int* message_size) {
  guarded(status, message, message_size, [&] {
    const std::size_t N = count(n_subj), K = count(n_class), J = count(n_dim);
    const exlatent::Observations data{{x, N * J}, N, J};
    // Signs are passed on when has_signs is exactly 1, whereas the fit accepts any constrain of 1
    // or more.
    const exlatent::Params p =
        exlatent::default_start(data, K, codes_of(*has_signs == 1, sign_code, J * K));
    std::copy(p.pi_diag.begin(), p.pi_diag.end(), pi_diag);
    *delta = p.delta;
    std::copy(p.mu.begin(), p.mu.end(), mu);
    std::copy(p.sigma2.begin(), p.sigma2.end(), sigma2);
  });
}
