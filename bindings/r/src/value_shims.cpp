// The seven value-returning library functions as .C routines: the value goes
// to the last argument, since .C keeps only what is written through
// arguments.
#include "exlatent.h"
#include "value_shims.h"

extern "C" {

// The only shim here whose value is an integer, so the last argument must be an integer vector
// with room for one element. The other six write a double there, and their tables in init.c end in
// REALSXP.
void index_of_value(const int* n_class, const int* n_dim, const int* pattern, int* value) {
  *value = index_of(n_class, n_dim, pattern);
}

// The order of six integer arguments and then four doubles has to match prod_of_value_t in init.c.
// R hands over bare pointers, so a signature changed here but not in that table would read one
// type as another.
void prod_of_value(const int* n_subj, const int* n_class, const int* n_dim, const int* subj,
                   const int* level, const int* pattern, const double* x, const double* mu,
                   const double* sigma2, double* value) {
  *value = prod_of(n_subj, n_class, n_dim, subj, level, pattern, x, mu, sigma2);
}

// Takes neither level nor pattern, hence its own table of four integers and six doubles.
void fkeltpart1_k_value(const int* n_subj, const int* n_class, const int* n_dim,
                        const int* subj, const double* pi_diag, const double* delta,
                        const double* x, const double* mu, const double* sigma2,
                        double* value) {
  *value = fkeltpart1_k(n_subj, n_class, n_dim, subj, pi_diag, delta, x, mu, sigma2);
}

// Here pattern is not const, unlike in prod_of_value: the library function gets the caller's array
// itself and may write to it, so a C caller must not pass one it still needs unchanged.
void nest_of_fkeltpart2_k_value(const int* n_subj, const int* n_class, const int* n_dim,
                                const int* subj, const int* level, int* pattern,
                                const double* x, const double* mu, const double* sigma2,
                                double* value) {
  *value = nest_of_fkeltpart2_k(n_subj, n_class, n_dim, subj, level, pattern, x, mu, sigma2);
}

// dim and cls are neighbouring integer pointers, so swapping them would pass R's type check and
// show only as a different value.
void nest_of_mu_jj_num_k_value(const int* n_subj, const int* n_class, const int* n_dim,
                               const int* subj, const int* level, const int* dim,
                               const int* cls, int* pattern, const double* ez,
                               const double* pi_diag, const double* x, const double* mu,
                               const double* sigma2, double* value) {
  *value = nest_of_mu_jj_num_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez,
                               pi_diag, x, mu, sigma2);
}

// Has the same signature and table as the numerator shim above, so nothing but the call in the
// body tells the two apart.
void nest_of_mu_jj_den_k_value(const int* n_subj, const int* n_class, const int* n_dim,
                               const int* subj, const int* level, const int* dim,
                               const int* cls, int* pattern, const double* ez,
                               const double* pi_diag, const double* x, const double* mu,
                               const double* sigma2, double* value) {
  *value = nest_of_mu_jj_den_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez,
                               pi_diag, x, mu, sigma2);
}

// The sum is handed on as the library returns it; no division or scaling is done here.
void nest_of_sigma_jj_num_k_value(const int* n_subj, const int* n_class, const int* n_dim,
                                  const int* subj, const int* level, const int* dim,
                                  const int* cls, int* pattern, const double* ez,
                                  const double* pi_diag, const double* x, const double* mu,
                                  const double* sigma2, double* value) {
  *value = nest_of_sigma_jj_num_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez,
                                  pi_diag, x, mu, sigma2);
}

}  // extern "C"
