/*
 * The package's own routines, registered next to the ten library functions
 * (init.c). They live only in the package's shared object; libexlatent
 * exports nothing of them.
 */
#ifndef EXLATENT_R_SHIMS_H
#define EXLATENT_R_SHIMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The seven value-returning library functions, with the value written to
 * their last argument, for .C, which drops return values. */
void index_of_value(const int *n_class, const int *n_dim, const int *pattern, int *value);
void prod_of_value(const int *n_subj, const int *n_class, const int *n_dim, const int *subj,
                   const int *level, const int *pattern, const double *x, const double *mu,
                   const double *sigma2, double *value);
void fkeltpart1_k_value(const int *n_subj, const int *n_class, const int *n_dim,
                        const int *subj, const double *pi_diag, const double *delta,
                        const double *x, const double *mu, const double *sigma2,
                        double *value);
void nest_of_fkeltpart2_k_value(const int *n_subj, const int *n_class, const int *n_dim,
                                const int *subj, const int *level, int *pattern,
                                const double *x, const double *mu, const double *sigma2,
                                double *value);
void nest_of_mu_jj_num_k_value(const int *n_subj, const int *n_class, const int *n_dim,
                               const int *subj, const int *level, const int *dim,
                               const int *cls, int *pattern, const double *ez,
                               const double *pi_diag, const double *x, const double *mu,
                               const double *sigma2, double *value);
void nest_of_mu_jj_den_k_value(const int *n_subj, const int *n_class, const int *n_dim,
                               const int *subj, const int *level, const int *dim,
                               const int *cls, int *pattern, const double *ez,
                               const double *pi_diag, const double *x, const double *mu,
                               const double *sigma2, double *value);
void nest_of_sigma_jj_num_k_value(const int *n_subj, const int *n_class, const int *n_dim,
                                  const int *subj, const int *level, const int *dim,
                                  const int *cls, int *pattern, const double *ez,
                                  const double *pi_diag, const double *x, const double *mu,
                                  const double *sigma2, double *value);

/*
 * The fit behind exlatent_fit(): the seventeen driver arguments, then
 *   order       0 expectation first, 1 maximisation first
 *   trace       1 prints the drivers' trace on standard output, 0 none
 *   threads     worker threads (0: all); results do not depend on it
 *   history     max_iter + 1 doubles: [0] the starting log-likelihood,
 *               [i] the log-likelihood after iteration i
 *   iterations  out: iterations run
 * The fitted values are bit for bit those of the exported driver of the same
 * order. A rejection leaves its EXLATENT_REJECT_* code in converged.
 */
void exlatent_r_fit(const int *n_subj, const int *n_class, const int *n_dim,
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
void exlatent_r_default_start(const int *n_subj, const int *n_class, const int *n_dim,
                              const double *x, const int *sign_code, const int *has_signs,
                              double *pi_diag, double *delta, double *mu, double *sigma2,
                              int *status);

#ifdef __cplusplus
}
#endif

#endif
