#include "exports/fit.hpp"

#include "reference/reference_fit.hpp"
#include "reference/validate.hpp"
#include "exact/engine.hpp"
#include "model/pattern.hpp"

namespace exlatent::exports {

namespace {

using reference::FitShape;

void run_engine(const FitArgs& a, const FitShape& shape, Order order, steps::Trace& trace) {
  exact::Arrays arrays;
  arrays.x = a.x;
  arrays.pi_diag = a.pi_diag;
  arrays.delta = a.delta;
  arrays.mu = a.mu;
  arrays.sigma2 = a.sigma2;
  arrays.sign_code = a.sign_code;
  arrays.table = a.ez;
  exact::Settings settings;
  settings.order = order;
  settings.constrained = shape.constrained;
  settings.max_iter = *a.max_iter;
  settings.tol = *a.tol;
  const exact::Outcome outcome = exact::fit(shape.shape(), arrays, settings, trace);
  *a.loglik = outcome.loglik;
  *a.converged = outcome.converged;
  // The last pattern recursion of the literal steps (the closing likelihood
  // pass) leaves K-1 in every entry of the host's pattern array.
  for (int j = 0; j < shape.n_dim; ++j) a.pattern[j] = shape.n_class - 1;
}

}  // namespace

void run_fit(const FitArgs& a, Order order, Backend backend, std::FILE* trace_out) {
  if (const int rejection = reference::check_fit_arguments(a, order); rejection != 0) {
    *a.converged = rejection;
    return;
  }
  const FitShape shape{*a.n_subj, *a.n_class, *a.n_dim, model::pattern_count(*a.n_class, *a.n_dim),
                       *a.constrain >= 1};
  steps::Trace trace(trace_out);
  if (backend == Backend::Reference) reference::run_reference(a, shape, order, trace);
  else run_engine(a, shape, order, trace);
  trace.flush();
}

}  // namespace exlatent::exports
