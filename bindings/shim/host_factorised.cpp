// The bindings' routines for factorised numerics: a whole fit, and the
// answers at fixed parameters, with host arrays in and out. Nothing of size
// K^J is made unless the host asks for the table.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "host_shims.h"
#include "status.hpp"

namespace {

using namespace exlatent;

// Copies the host's arrays into vectors of its own: K entries of pi_diag and J * K each of mu and
// sigma2. The fit relies on this, because it later writes its results over the same host arrays.
Params host_params(std::size_t K, std::size_t J, const double* pi_diag, const double* mass, const double* mu,
                   const double* sigma2, bool has_background, const double* background) {
  Params p;
  p.pi_diag.assign(pi_diag, pi_diag + K);
  p.nondiagonal_mass = *mass;
  // Derived from the mass, not read from the host, so the two cannot disagree. The fit's delta
  // argument is therefore output only.
  p.delta = delta_of_mass(*mass, K, J);
  p.mu.assign(mu, mu + J * K);
  p.sigma2.assign(sigma2, sigma2 + J * K);
  // Without the flag the host's pointer is never read and the vector stays empty, which is how the
  // fit later tells that there are no weights to write back.
  if (has_background) p.background_weights.assign(background, background + K);
  return p;
}

// The summaries (best pattern as classes, N x J), the per-dimension posteriors
// when asked (N x J x K, written straight into the host's array as they come)
// and the table when asked, at `params`.
Evaluation answers(const Observations& data, const Params& params, unsigned threads, int* best_pattern,
                   double* best_posterior, double* diagonal_posterior, bool want_marginals, double* marginals,
                   bool want_table, double* ez) {
  const std::size_t J = data.n_dims, K = params.n_classes();
  EvaluationOptions options;
  options.numerics = Numerics::Factorised;
  options.threads = threads;
  options.keep_posterior = want_table;
  // The lambda holds J, K and marginals by reference, so it may run only while this function is
  // active. If the host did not ask, no callback is set and marginals is not touched.
  if (want_marginals)
    options.dimension_posteriors = [&](std::size_t first, std::size_t, std::span<const double> values) {
      // Each block is placed by the index of its first subject, so blocks may come in any order.
      // With J = 2 and K = 3, a block starting at subject 5 goes to offset 5 * 2 * 3 = 30.
      std::copy(values.begin(), values.end(), marginals + first * J * K);
    };
  Evaluation r = posterior(data, params, options);
  // Thrown before the summaries are copied, so after a breakdown those host arrays keep their old
  // contents. Marginals may already be partly filled, since they are written during the
  // evaluation.
  if (r.breakdown) throw host::BreakdownReport(r.breakdown->what);
  std::copy(r.subjects.best_pattern.begin(), r.subjects.best_pattern.end(), best_pattern);
  std::copy(r.subjects.best_posterior.begin(), r.subjects.best_posterior.end(), best_posterior);
  std::copy(r.subjects.diagonal_posterior.begin(), r.subjects.diagonal_posterior.end(), diagonal_posterior);
  if (want_table) std::copy(r.posterior.begin(), r.posterior.end(), ez);
  return r;
}

}  // namespace

// pi_diag, mass, mu, sigma2 and background_weights carry the starting values in and the fitted
// values out. The counters and criteria are zeroed first, so that they are defined even if the
// work below ends early.
extern "C" void exlatent_host_fit_factorised(
    const int* n_subj, const int* n_class, const int* n_dim, const double* x, const int* order,
    const int* constrain, const int* sign_code, const int* max_iter, const double* tol, const int* threads,
    const int* background, const int* has_background_weights, double* pi_diag, double* mass, double* delta,
    double* log10_delta, double* mu, double* sigma2, double* background_weights, double* loglik, int* converged,
    int* iterations, double* history, const int* history_capacity, int* history_length, int* n_free, double* bic,
    double* aic, int* best_pattern, double* best_posterior, double* diagonal_posterior, const int* want_marginals,
    double* marginals, const int* want_table, double* ez, int* status, char* message, const int* message_size) {
  *converged = 0;
  *iterations = 0;
  *history_length = 0;
  *n_free = 0;
  *bic = 0.0;
  *aic = 0.0;
  host::guarded(status, message, message_size, [&] {
    const std::size_t N = host::count(n_subj), K = host::count(n_class), J = host::count(n_dim);
    const Observations data{{x, N * J}, N, J};
    const Params start =
        host_params(K, J, pi_diag, mass, mu, sigma2, *has_background_weights == 1, background_weights);
    FitOptions options;
    options.numerics = Numerics::Factorised;
    // Any code other than 1 means expectation first; likewise any background code other than 1
    // means Uniform.
    options.order = *order == 1 ? Order::MaximisationFirst : Order::ExpectationFirst;
    options.max_iter = *max_iter;
    options.tol = *tol;
    options.sign_codes = host::codes_of(*constrain >= 1, sign_code, J * K);
    // Zero and negative counts both become 0. A plain cast would turn -1 into 4294967295 threads
    // with a 32-bit unsigned.
    options.threads = *threads > 0 ? static_cast<unsigned>(*threads) : 0u;
    options.background = *background == 1 ? Background::Product : Background::Uniform;
    options.keep_posterior = false;  // the answers below hold what the host asked for
    const FitResult r = fit(data, start, options);

    // Results are copied out before the breakdown test below, so the host also receives the
    // parameters and history of a fit that broke down.
    std::copy(r.params.pi_diag.begin(), r.params.pi_diag.end(), pi_diag);
    *mass = r.params.mass();
    *delta = r.params.delta;
    *log10_delta = r.params.log10_delta();
    std::copy(r.params.mu.begin(), r.params.mu.end(), mu);
    std::copy(r.params.sigma2.begin(), r.params.sigma2.end(), sigma2);
    if (!r.params.background_weights.empty())
      std::copy(r.params.background_weights.begin(), r.params.background_weights.end(), background_weights);
    *loglik = r.loglik;
    *converged = r.converged ? 1 : 0;
    *iterations = r.iterations;
    // Keeps the earliest entries when the host's array is too short: 501 values with a capacity of
    // 200 give the first 200 and a history_length of 200, while iterations still reports the full
    // count.
    const std::size_t kept = std::min(r.loglik_history.size(), host::count(history_capacity));
    std::copy_n(r.loglik_history.begin(), kept, history);
    *history_length = static_cast<int>(kept);
    *n_free = static_cast<int>(r.n_free_parameters);
    *bic = r.bic;
    *aic = r.aic;
    // Skips the answers, which would otherwise be evaluated at the parameters of a failed fit.
    if (r.breakdown) throw host::BreakdownReport(r.breakdown->what);
    // A separate evaluation at the fitted parameters fills the per-subject arrays. Its return
    // value is dropped because loglik was already taken from the fit.
    answers(data, r.params, options.threads, best_pattern, best_posterior, diagonal_posterior, *want_marginals == 1,
            marginals, *want_table == 1, ez);
  });
}

// Evaluates the given parameters without fitting; the parameter arrays are const and stay as
// passed.
extern "C" void exlatent_host_posterior_factorised(
    const int* n_subj, const int* n_class, const int* n_dim, const double* x, const double* pi_diag,
    const double* mass, const double* mu, const double* sigma2, const int* has_background_weights,
    const double* background_weights, const int* threads, double* subject_loglik, double* loglik,
    int* best_pattern, double* best_posterior, double* diagonal_posterior, const int* want_marginals,
    double* marginals, const int* want_table, double* ez, int* status, char* message, const int* message_size) {
  host::guarded(status, message, message_size, [&] {
    const std::size_t N = host::count(n_subj), K = host::count(n_class), J = host::count(n_dim);
    const Observations data{{x, N * J}, N, J};
    const Params params =
        host_params(K, J, pi_diag, mass, mu, sigma2, *has_background_weights == 1, background_weights);
    const Evaluation r = answers(data, params, *threads > 0 ? static_cast<unsigned>(*threads) : 0u, best_pattern,
                                 best_posterior, diagonal_posterior, *want_marginals == 1, marginals,
                                 *want_table == 1, ez);
    // Reached only if answers() did not throw, so after a breakdown subject_loglik and loglik are
    // not written.
    std::copy(r.subject_loglik.begin(), r.subject_loglik.end(), subject_loglik);
    *loglik = r.loglik;
  });
}

// The dimension name comes with its length and needs no terminating NUL.
extern "C" void exlatent_host_dimension_class_label(const char* dimension, const int* dimension_size,
                                                    const int* class_index, char* label, const int* label_size) {
  // Leaves no room even for the terminator, and a size of 0 would wrap round in the unsigned
  // subtraction below.
  if (*label_size <= 0) return;
  const std::string text = exlatent::dimension_class_label(
      std::string_view(dimension, exlatent::host::count(dimension_size)), exlatent::host::count(class_index));
  // One byte is held back for the NUL, and longer text is cut: a label_size of 8 with 10
  // characters copies 7 and puts the NUL at index 7.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(*label_size) - 1);
  std::copy_n(text.data(), n, label);
  label[n] = '\0';
}
