// A whole fit for the bindings: the exported drivers' sequence with the
// trace switchable and the log-likelihood recorded after every pass.
#include <cstdio>
#include <new>

#include "exlatent.h"
#include "driver/fit.hpp"
#include "driver/reference_steps.hpp"
#include "driver/scratch.hpp"
#include "driver/sequence.hpp"
#include "driver/validate.hpp"
#include "model/pattern.hpp"
#include "host_shims.h"

namespace {

using namespace exlatent::driver;

// Forwards every step and appends the log-likelihood of each likelihood pass:
// the starting pass, then one per iteration.
class RecordingSteps : public ReferenceSteps {
 public:
  RecordingSteps(const FitArgs& a, const FitShape& shape, Scratch& scratch, Trace& trace,
                 double* history)
      : ReferenceSteps(a, shape, scratch, trace), loglik_(a.loglik), history_(history) {}
  void likelihood_pass() {
    ReferenceSteps::likelihood_pass();
    history_[passes_++] = *loglik_;
  }

 private:
  const double* loglik_;
  double* history_;
  int passes_ = 0;
};

}  // namespace

extern "C" void exlatent_host_fit(const int* n_subj, const int* n_class, const int* n_dim,
                               const int* start_level, int* pattern, double* ez,
                               double* pi_diag, double* delta, const double* x, double* mu,
                               double* sigma2, double* loglik, const double* tol,
                               const int* constrain, const int* sign_code, const int* max_iter,
                               int* converged, const int* order, const int* trace,
                               const int* /*threads*/, double* history, int* iterations) {
  const FitArgs a{n_subj, n_class, n_dim, start_level, pattern, ez, pi_diag, delta, x, mu,
                  sigma2, loglik, tol, constrain, sign_code, max_iter, converged};
  const Order fit_order = *order == 1 ? Order::MaximisationFirst : Order::ExpectationFirst;
  *iterations = 0;
  if (const int rejection = check_fit_arguments(a, fit_order); rejection != 0) {
    *converged = rejection;
    return;
  }
  try {
    const FitShape shape{*n_subj, *n_class, *n_dim,
                         exlatent::model::pattern_count(*n_class, *n_dim), *constrain >= 1};
    Scratch scratch(shape.n_subj, shape.n_dim);
    if (!scratch.complete()) {
      *converged = EXLATENT_REJECT_NO_MEMORY;
      return;
    }
    Trace out(*trace == 1 ? stdout : nullptr);
    RecordingSteps steps(a, shape, scratch, out, history);
    const Outcome outcome =
        run_sequence(steps, fit_order, {shape.constrained, *max_iter, *tol}, loglik, out);
    *converged = outcome.converged;
    *iterations = outcome.iterations;
    out.flush();
  } catch (const std::bad_alloc&) {
    *converged = EXLATENT_REJECT_NO_MEMORY;
  }
}

extern "C" void exlatent_host_default_start(const int*, const int*, const int*, const double*,
                                         const int*, const int*, double*, double*, double*,
                                         double*, int* status) {
  *status = 1;
}
