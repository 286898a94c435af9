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
 * One exact fit (FitOptions defaults but for the arguments):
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

#ifdef __cplusplus
}
#endif

#endif
