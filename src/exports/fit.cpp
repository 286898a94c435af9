/*
 * Runs one whole fit between the host's raw arrays and an implementation of the numerics contract.
 * The arguments are checked first, and a rejection sets the status and nothing else. The
 * parameters are then copied into vectors that the fit updates, and they are copied back only once
 * it has returned.
 */
#include "exports/fit.hpp"

#include <algorithm>

#include "model/pattern.hpp"
#include "reference/validate.hpp"

namespace exlatent::exports {

namespace {

// The drivers watch nothing: every pass goes on.
class Unwatched final : public numerics::Monitor {
 public:
  bool on_pass(const numerics::Pass&) override { return true; }
};

}  // namespace

void run_fit(const FitArgs& a, Order order, const numerics::Numerics& numerics, std::FILE* trace_out) {
  // This has to come first: the sizes below are built from these counts, and a negative one
  // converted to std::size_t would become huge.
  if (const int rejection = reference::check_fit_arguments(a, order); rejection != 0) {
    *a.converged = rejection;
    return;
  }
  const reference::FitShape shape{*a.n_subj, *a.n_class, *a.n_dim,
                                  model::pattern_count(*a.n_class, *a.n_dim), *a.constrain >= 1};
  const std::size_t K = static_cast<std::size_t>(shape.n_class);
  const std::size_t cells = static_cast<std::size_t>(shape.n_cells());
  // The parameters are the host's until the fit has run; the table is
  // written in place.
  Params p;
  p.pi_diag.assign(a.pi_diag, a.pi_diag + K);
  p.delta = *a.delta;
  p.mu.assign(a.mu, a.mu + cells);
  p.sigma2.assign(a.sigma2, a.sigma2 + cells);
  const numerics::Problem problem{a.x, shape.shape(), shape.constrained, a.sign_code};
  steps::Trace trace(trace_out);
  numerics::Controls c;
  c.order = order;
  c.max_iter = *a.max_iter;
  c.tol = *a.tol;
  c.table = a.ez;
  c.trace = &trace;
  c.pattern = a.pattern;
  c.summaries = false;
  Unwatched monitor;
  const numerics::Outcome out = numerics.fit(problem, p, c, monitor);
  // The lengths copied are those of the vectors, so the fit must leave them at K and cells entries
  // to stay within the host's arrays.
  std::copy(p.pi_diag.begin(), p.pi_diag.end(), a.pi_diag);
  *a.delta = p.delta;
  std::copy(p.mu.begin(), p.mu.end(), a.mu);
  std::copy(p.sigma2.begin(), p.sigma2.end(), a.sigma2);
  *a.loglik = out.loglik;
  *a.converged = out.converged ? 1 : 0;
  // Has to happen before the caller closes the stream.
  trace.flush();
}

}  // namespace exlatent::exports
