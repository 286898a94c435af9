// Exported shims of the two drivers.
#include <cstdio>

#include "exlatent.h"
#include "exports/driver_trace.hpp"
#include "exact/numerics.hpp"
#include "exports/fit.hpp"

using exlatent::reference::FitArgs;
using exlatent::exports::Order;

namespace {

// Both drivers run through here and differ only in the order they pass. The function is noexcept,
// so an exception that got out would end the host's process; the catch turns it into a status in
// *converged instead.
void fit_shim(Order order, const FitArgs& args) noexcept {
  // Nothing may unwind into the host; a failure to get memory for the trace
  // buffer is the only exception the fit can raise.
  std::FILE* trace = exlatent::exports::open_driver_trace();
  try {
    exlatent::exports::run_fit(args, order, exlatent::exact::numerics(), trace);
  } catch (...) {
    *args.converged = EXLATENT_REJECT_NO_MEMORY;
  }
  // Reached after a finished fit, a rejection and a caught exception alike, so each call hands its
  // stream back exactly once.
  exlatent::exports::close_driver_trace(trace);
}

}  // namespace

extern "C" {

void em_zorn_kelt_exchange(const int* n_subj, const int* n_class, const int* n_dim,
                           const int* start_level, int* pattern, double* ez, double* pi_diag,
                           double* delta, const double* x, double* mu, double* sigma2,
                           double* loglik, const double* tol, const int* constrain,
                           const int* sign_code, const int* max_iter, int* converged) {
  // The braces fill FitArgs by position. Neighbours such as mu and sigma2 have the same type, so
  // swapping two of them would still compile.
  fit_shim(Order::ExpectationFirst,
           {n_subj, n_class, n_dim, start_level, pattern, ez, pi_diag, delta, x, mu, sigma2, loglik,
            tol, constrain, sign_code, max_iter, converged});
}

void em_zorn_kelt_exchange_me(const int* n_subj, const int* n_class, const int* n_dim,
                              const int* start_level, int* pattern, double* ez, double* pi_diag,
                              double* delta, const double* x, double* mu, double* sigma2,
                              double* loglik, const double* tol, const int* constrain,
                              const int* sign_code, const int* max_iter, int* converged) {
  // The order value is the only difference from the other driver; the entry checks receive it as
  // well as the fit.
  fit_shim(Order::MaximisationFirst,
           {n_subj, n_class, n_dim, start_level, pattern, ez, pi_diag, delta, x, mu, sigma2, loglik,
            tol, constrain, sign_code, max_iter, converged});
}

}  // extern "C"
