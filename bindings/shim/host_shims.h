/*
 * Routines for the R and Python bindings over the C++ API, in the calling
 * frame of the library's exported functions: every argument by address,
 * arrays in the layouts of exlatent.h (x N x J, mu/sigma2/sign_code J x K,
 * ez N x K^J, all row-major). They are compiled into the R package and into
 * libexlatent_bindings; libexlatent itself exports only its ten functions.
 *
 * Both report through *status and a message buffer of *message_size bytes
 * (always NUL-terminated):
 *   0  done
 *   1  invalid input (message says what and where)
 *   2  the fit cannot run here, e.g. too little memory
 *   3  numerical breakdown: a subject likelihood became 0 or not finite;
 *      the parameters are the last sound ones, ez is not written
 *   4  any other failure
 */
#ifndef EXLATENT_HOST_SHIMS_H
#define EXLATENT_HOST_SHIMS_H

#if defined(__GNUC__)
#  define EXLATENT_HOST_API __attribute__((visibility("default")))
#else
#  define EXLATENT_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One exact fit (FitOptions defaults but for the arguments; the drivers'
 * bits):
 *   order          0 expectation first, 1 maximisation first (from ez)
 *   constrain      1: sign_code applies (constrained mode); 0: not read
 *   trace          1 prints the drivers' trace on standard output
 *   threads        worker threads, 0 (or less) for the automatic count; results do not depend on it
 *   pi_diag, delta, mu, sigma2   in: the start; out: the fitted values
 *   ez             in (order 1): the starting table; out: the posterior
 *   history        *history_capacity doubles: [0] the starting
 *                  log-likelihood, [i] after iteration i (after a breakdown
 *                  one more entry, that pass's value); the first
 *                  *history_length entries are set. max_iter + 2 holds all.
 *   n_free, bic, aic  out: the fit's free parameters, BIC and AIC
 */
EXLATENT_HOST_API void exlatent_host_fit(
    const int *n_subj, const int *n_class, const int *n_dim, const double *x,
    const int *order, const int *constrain, const int *sign_code, const int *max_iter,
    const double *tol, const int *threads, const int *trace, double *pi_diag, double *delta,
    double *mu, double *sigma2, double *ez, double *loglik, int *converged, int *iterations,
    double *history, const int *history_capacity, int *history_length, int *n_free,
    double *bic, double *aic, int *status, char *message, const int *message_size);

/*
 * The C++ API's default starting values (exlatent::default_start) for
 * n_class classes on x, with the J x K sign codes when has_signs is 1.
 * Writes pi_diag (K), delta, mu and sigma2 (J x K).
 */
EXLATENT_HOST_API void exlatent_host_default_start(
    const int *n_subj, const int *n_class, const int *n_dim, const double *x,
    const int *sign_code, const int *has_signs, double *pi_diag, double *delta, double *mu,
    double *sigma2, int *status, char *message, const int *message_size);

/*
 * The posterior table of the N x J subjects x under fixed parameters, as the
 * expectation step of a fit computes it (exlatent::posterior): with
 * constrain 1 that of constrained mode (sign_code J x K gives the mode only;
 * its diagonal entries are scaled by pi_diag[k] / delta), with constrain 0
 * that of unconstrained mode (diagonal entries density * pi_diag[k] /
 * subject likelihood; sign_code is not read). Writes ez (N x K^J). A subject
 * whose likelihood is 0 or not finite is reported (status 3) and ez is not
 * written.
 */
EXLATENT_HOST_API void exlatent_host_posterior(
    const int *n_subj, const int *n_class, const int *n_dim, const double *x,
    const int *constrain, const int *sign_code, const double *pi_diag, const double *delta,
    const double *mu, const double *sigma2, double *ez, int *status, char *message,
    const int *message_size);

/*
 * One factorised fit (exlatent::Numerics::Factorised): the same model and
 * steps in O(N J K) per iteration, any J, NaN in x as a missing cell, no
 * trace. Arguments as exlatent_host_fit, and:
 *   background     0 the uniform (exchangeable) prior, 1 the product
 *                  background, whose weights are fitted too
 *   has_background_weights  1: background_weights (K) holds the starting
 *                  weights; else they start at 1/K (product) or are not read
 *   pi_diag, mass, mu, sigma2   in: the start, the non-diagonal prior given
 *                  as its mass; out: the fitted values
 *   delta, log10_delta   out: the weight of one non-diagonal pattern, as a
 *                  double (0 once it underflows) and as its log10
 *   background_weights  out (product): the fitted weights
 *   best_pattern   out, N x J: the classes (from 0) of each subject's most
 *                  probable pattern; best_posterior (N) its posterior;
 *                  diagonal_posterior (N x K) that of each diagonal pattern
 *   marginals      out when want_marginals is 1, N x J x K: the posterior of
 *                  class k on dimension j of each subject
 *   ez             out when want_table is 1, N x K^J: the posterior table
 * The answers are those of the fitted parameters.
 */
EXLATENT_HOST_API void exlatent_host_fit_factorised(
    const int *n_subj, const int *n_class, const int *n_dim, const double *x, const int *order,
    const int *constrain, const int *sign_code, const int *max_iter, const double *tol, const int *threads,
    const int *background, const int *has_background_weights, double *pi_diag, double *mass, double *delta,
    double *log10_delta, double *mu, double *sigma2, double *background_weights, double *loglik,
    int *converged, int *iterations, double *history, const int *history_capacity, int *history_length,
    int *n_free, double *bic, double *aic, int *best_pattern, double *best_posterior,
    double *diagonal_posterior, const int *want_marginals, double *marginals, const int *want_table,
    double *ez, int *status, char *message, const int *message_size);

/*
 * The factorised answers at fixed parameters (exlatent::posterior with
 * factorised numerics): every subject's log-likelihood and their total, the
 * summaries, and on request the per-dimension posteriors and the table, in
 * the layouts of exlatent_host_fit_factorised.
 */
EXLATENT_HOST_API void exlatent_host_posterior_factorised(
    const int *n_subj, const int *n_class, const int *n_dim, const double *x, const double *pi_diag,
    const double *mass, const double *mu, const double *sigma2, const int *has_background_weights,
    const double *background_weights, const int *threads, double *subject_loglik, double *loglik,
    int *best_pattern, double *best_posterior, double *diagonal_posterior, const int *want_marginals,
    double *marginals, const int *want_table, double *ez, int *status, char *message,
    const int *message_size);

/*
 * The C++ API's name of a per-dimension posterior column
 * (exlatent::dimension_class_label): "<dimension>:<class>", for the dimension
 * named by the *dimension_size bytes at dimension, into label (*label_size
 * bytes, always NUL-terminated, cut short if too small).
 */
EXLATENT_HOST_API void exlatent_host_dimension_class_label(const char *dimension, const int *dimension_size,
                                                           const int *class_index, char *label,
                                                           const int *label_size);

#ifdef __cplusplus
}
#endif

#endif
