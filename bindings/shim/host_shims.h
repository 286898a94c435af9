/*
 * Routines for the R and Python bindings, in the drivers' calling frame
 * (every argument by address). They are compiled into the R package and into
 * libexlatent_bindings; libexlatent itself exports only its ten functions.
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
 * A whole fit for a host binding: the seventeen driver arguments, then
 *   order       0 expectation first, 1 maximisation first
 *   trace       1 prints the drivers' trace on standard output, 0 none
 *   threads     worker threads (0: all); results do not depend on it
 *   history     max_iter + 1 doubles: [0] the starting log-likelihood,
 *               [i] the log-likelihood after iteration i
 *   iterations  out: iterations run
 * The fitted values are bit for bit those of the exported driver of the same
 * order. A rejection leaves its EXLATENT_REJECT_* code in converged.
 */
EXLATENT_HOST_API void exlatent_host_fit(const int *n_subj, const int *n_class, const int *n_dim,
                    const int *start_level, int *pattern, double *ez, double *pi_diag,
                    double *delta, const double *x, double *mu, double *sigma2, double *loglik,
                    const double *tol, const int *constrain, const int *sign_code,
                    const int *max_iter, int *converged, const int *order, const int *trace,
                    const int *threads, double *history, int *iterations);

/*
 * The library's default starting values for n_class classes on the N x J
 * observations x (row-major), given the J x K sign codes when has_signs is 1.
 * Writes pi_diag (K), delta, mu and sigma2 (J x K); status 0 on success,
 * otherwise 1 (the message is not carried across .C).
 */
EXLATENT_HOST_API void exlatent_host_default_start(const int *n_subj, const int *n_class, const int *n_dim,
                              const double *x, const int *sign_code, const int *has_signs,
                              double *pi_diag, double *delta, double *mu, double *sigma2,
                              int *status);

#ifdef __cplusplus
}
#endif

#endif
