/*
 * The seven value-returning library functions as .C routines, registered
 * next to the ten (init.c): .C drops return values, so each writes its value
 * to one more, last argument.
 */
#ifndef EXLATENT_R_VALUE_SHIMS_H
#define EXLATENT_R_VALUE_SHIMS_H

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

#ifdef __cplusplus
}
#endif

#endif
