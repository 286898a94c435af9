/*
 * exlatent: EM fitting of an exchangeable latent-class model with normal
 * observations.
 *
 * The ten functions below are the whole exported interface. They follow the
 * calling convention of R's .C interface: every argument, counts and single
 * numbers included, is passed by address, and results come back as the
 * function's value or through the arguments. The library keeps no state
 * between calls and never calls back into the host.
 *
 * Model. Each of N subjects has one observation on each of J dimensions. On
 * every dimension a subject belongs to one of K classes; its list of classes
 * over the dimensions is its class pattern, one of K^J patterns. Given the
 * pattern, the observation on dimension j is normal with the mean and
 * variance of (j, class of j). The prior is exchangeable: the diagonal pattern
 * of class k (class k on every dimension) weighs pi_diag[k], every other
 * pattern weighs delta.
 *
 * Numbering and layouts (every int is 32-bit signed, every real a double):
 *   subjects s = 1..N and dimensions j = 1..J count from 1; classes k and
 *   pattern indices count from 0.
 *   x        N x J, row-major: x[(s-1)*J + (j-1)]
 *   mu       J x K, row-major: mu[(j-1)*K + k]; sigma2 and sign_code alike
 *   pi_diag  K values; delta one value
 *   ez       N x K^J posterior table, row s at ez[(s-1)*K^J], one column per
 *            pattern in pattern-index order
 *   pattern  J classes, pattern[j-1] is the class of dimension j
 * The pattern index reads a pattern as a base-K number, pattern[0] the most
 * significant digit; K^J is computed as pow((double)K, (double)J) truncated.
 * The host keeps N*K^J, N*J and J*K below 2^31.
 *
 * Pattern recursion. The five functions whose names begin with nest_ visit
 * patterns by a recursion over levels (dimensions), using the caller's
 * pattern array as their state. A call at level l keeps pattern[0..l-2] as
 * the caller set it, visits every completion in increasing index order and
 * overwrites pattern[l-1..J-1]; on return those entries hold K-1 (in the three
 * mean and variance sums, entry dim-1 holds cls instead, when l <= dim).
 * Sums are nested like the recursion: every level starts at 0.0 and adds the
 * subtotals of its classes in increasing class order. A level of J+1 is a
 * single leaf: the caller's complete pattern, which stays unchanged.
 *
 * Arguments are not validated inside the documented limits: results there are
 * plain IEEE arithmetic (an underflowed density gives 0, 0/0 gives NaN).
 * Outside them, an argument that would make a building block write outside the
 * host's arrays or recurse without end (n_class or n_dim below 1, subj, level
 * or dim below 1, dim above n_dim, an index_of length below 1) makes it return
 * at once without touching any array: NaN from the double-valued functions,
 * -1 from index_of, nothing written by nest_ez_k. The drivers reject input
 * outside their preconditions through converged (EXLATENT_REJECT_* below).
 *
 * Read-only arrays are const here; a host that passes non-const pointers (as
 * R's .C does) calls the same functions.
 */
#ifndef EXLATENT_H
#define EXLATENT_H

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(EXLATENT_BUILDING)
#    define EXLATENT_API __declspec(dllexport)
#  else
#    define EXLATENT_API
#  endif
#else
#  define EXLATENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Driver rejections, written to *converged. A rejected call writes no trace
 * and changes no argument other than converged. A fit that ran sets converged
 * to 1 (the log-likelihood changed by less than tol before max_iter
 * iterations) or 0 (it did not, or the final log-likelihood is not finite).
 */
#define EXLATENT_REJECT_COUNTS (-1)      /* n_subj < 1, n_class < 2 or n_dim < 2 */
#define EXLATENT_REJECT_START_LEVEL (-2) /* start_level other than 1 */
#define EXLATENT_REJECT_SIZE (-3)        /* N*K^J, N*J or J*K reaches 2^31 */
#define EXLATENT_REJECT_VARIANCE (-4)    /* a variance not positive and finite */
#define EXLATENT_REJECT_OBSERVATION (-5) /* an observation not finite */
#define EXLATENT_REJECT_DELTA (-6)       /* delta == 0 in constrained mode */
#define EXLATENT_REJECT_START_TABLE (-7) /* _me: ez with a non-finite entry or sum 0 */
#define EXLATENT_REJECT_NO_MEMORY (-8)   /* scratch storage not obtained */

/*
 * Pattern index of pattern[0..L-1], L = *n_dim: the base-K number with
 * pattern[0] most significant, in 32-bit signed arithmetic. L smaller than J
 * gives the index of a prefix. Returns -1 if L < 1 or K < 1.
 */
EXLATENT_API int index_of(const int *n_class, const int *n_dim, const int *pattern);

/*
 * Pattern density of subject *subj over its first L = *level dimensions:
 * P_1 = e_1 / s_1, P_j = (e_j * P_(j-1)) / s_j, where for dimension j with
 * k = pattern[j-1], xv = x[(subj-1)*J + j-1], m = mu[(j-1)*K + k],
 * v = sigma2[(j-1)*K + k]:  e_j = exp(-((((xv-m)*0.5)*(xv-m))/v)) and
 * s_j = sqrt(v*6.2831853). Reads pattern[0..L-1]; writes nothing. n_subj is
 * not read. NaN if L, subj, K or J is below 1.
 */
EXLATENT_API double prod_of(const int *n_subj, const int *n_class, const int *n_dim,
                            const int *subj, const int *level, const int *pattern,
                            const double *x, const double *mu, const double *sigma2);

/*
 * Diagonal part of the likelihood of subject *subj: the sum over k = 0..K-1
 * of density(diagonal pattern k) * (pi_diag[k] - delta), added in class order
 * from 0. Writes nothing. n_subj is not read. NaN if subj, K or J is below 1.
 */
EXLATENT_API double fkeltpart1_k(const int *n_subj, const int *n_class, const int *n_dim,
                                 const int *subj, const double *pi_diag, const double *delta,
                                 const double *x, const double *mu, const double *sigma2);

/*
 * Pattern sum of subject *subj: the nested sum of the densities of every
 * pattern that keeps pattern[0..level-2]; from level 1 the sum over all K^J
 * patterns. The subject likelihood is fkeltpart1_k + delta * this sum.
 * Writes pattern[level-1..J-1] (left at K-1). n_subj is not read.
 * NaN, pattern untouched, if subj, level, K or J is below 1.
 */
EXLATENT_API double nest_of_fkeltpart2_k(const int *n_subj, const int *n_class, const int *n_dim,
                                         const int *subj, const int *level, int *pattern,
                                         const double *x, const double *mu, const double *sigma2);

/*
 * Posterior row of subject *subj: for every pattern P visited from *level,
 * ez[(subj-1)*K^J + index(P)] := (delta * d(P)) / (delta * S + D), with d(P)
 * the density of P, S the whole pattern sum and D the diagonal part. Diagonal
 * patterns get the same formula (the drivers re-weight them afterwards).
 * Writes only those positions of row subj, and pattern[level-1..J-1] (left at
 * K-1). n_subj is not read. Returns without writing anything if subj, level,
 * K or J is below 1.
 */
EXLATENT_API void nest_ez_k(const int *n_subj, const int *n_class, const int *n_dim,
                            const int *subj, const int *level, int *pattern, double *ez,
                            const double *pi_diag, const double *delta, const double *x,
                            const double *mu, const double *sigma2);

/*
 * The three per-subject sums of the maximisation step, for subject *subj,
 * dimension *dim (from 1) and class *cls (from 0), over the patterns visited
 * from *level whose entry dim-1 is cls, nested like the recursion. With e the
 * posterior ez[(subj-1)*K^J + index(P)], xv = x[(subj-1)*J + dim-1] and
 * m = mu[(dim-1)*K + cls], the leaf value is
 *   nest_of_mu_jj_num_k:    e * xv               (mean numerator)
 *   nest_of_mu_jj_den_k:    e                    (mean denominator)
 *   nest_of_sigma_jj_num_k: (e * (xv-m)) * (xv-m) (variance numerator)
 * A cls outside 0..K-1 from a level <= dim gives 0.0. Writes pattern from
 * level-1 on (left at K-1, entry dim-1 at cls). Not read: n_subj, pi_diag,
 * sigma2 (and x, mu where the leaf does not use them). NaN, pattern
 * untouched, if subj, level, K or J is below 1 or dim is outside 1..J.
 */
EXLATENT_API double nest_of_mu_jj_num_k(const int *n_subj, const int *n_class, const int *n_dim,
                                        const int *subj, const int *level, const int *dim,
                                        const int *cls, int *pattern, const double *ez,
                                        const double *pi_diag, const double *x,
                                        const double *mu, const double *sigma2);
EXLATENT_API double nest_of_mu_jj_den_k(const int *n_subj, const int *n_class, const int *n_dim,
                                        const int *subj, const int *level, const int *dim,
                                        const int *cls, int *pattern, const double *ez,
                                        const double *pi_diag, const double *x,
                                        const double *mu, const double *sigma2);
EXLATENT_API double nest_of_sigma_jj_num_k(const int *n_subj, const int *n_class,
                                           const int *n_dim, const int *subj, const int *level,
                                           const int *dim, const int *cls, int *pattern,
                                           const double *ez, const double *pi_diag,
                                           const double *x, const double *mu,
                                           const double *sigma2);

/*
 * The two EM drivers: one whole fit each, from starting values to fitted
 * values, written in place. Seventeen arguments, each by address:
 *   n_subj, n_class, n_dim   N >= 1, K >= 2, J >= 2
 *   start_level              must be 1 (the recursions start at dimension 1)
 *   pattern                  J ints of working storage; contents on return
 *                            have no meaning
 *   ez                       N x K^J posterior table, out (_me: in and out)
 *   pi_diag, delta           K diagonal weights and the off-diagonal weight,
 *                            in and out
 *   x                        N x J observations, finite
 *   mu, sigma2               J x K means and variances (variances > 0), in
 *                            and out
 *   loglik                   out: log-likelihood of the returned parameters
 *   tol                      the fit stops once |change of loglik| < tol
 *   constrain                >= 1: constrained mode (sign_code applied after
 *                            every update, short trace); <= 0: unconstrained
 *                            (sign_code not read, detailed trace)
 *   sign_code                J x K: -1 keeps a mean <= 0, 1 keeps it >= 0,
 *                            0 fixes the cell at mean 0 and variance 1.0
 *   max_iter                 iteration cap (<= 0: no iteration runs)
 *   converged                out: 1, 0 or an EXLATENT_REJECT_* code
 * em_zorn_kelt_exchange starts each iteration with the expectation step, from
 * the parameters. em_zorn_kelt_exchange_me starts each iteration with the
 * maximisation step, from the posterior table in ez (its entries finite and
 * not all summing to 0); its starting parameters enter only the starting
 * log-likelihood. The trace of the fit is printed on standard output.
 */
EXLATENT_API void em_zorn_kelt_exchange(const int *n_subj, const int *n_class, const int *n_dim,
                                        const int *start_level, int *pattern, double *ez,
                                        double *pi_diag, double *delta, const double *x,
                                        double *mu, double *sigma2, double *loglik,
                                        const double *tol, const int *constrain,
                                        const int *sign_code, const int *max_iter,
                                        int *converged);
EXLATENT_API void em_zorn_kelt_exchange_me(const int *n_subj, const int *n_class,
                                           const int *n_dim, const int *start_level,
                                           int *pattern, double *ez, double *pi_diag,
                                           double *delta, const double *x, double *mu,
                                           double *sigma2, double *loglik, const double *tol,
                                           const int *constrain, const int *sign_code,
                                           const int *max_iter, int *converged);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EXLATENT_H */
