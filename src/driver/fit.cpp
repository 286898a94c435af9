/*
 * Runs one fit in stages that can each end it early: arguments, then scratch memory, then the step
 * sequence, with *a.converged carrying either a rejection code or the final flag.
 */
#include "driver/fit.hpp"

#include "exlatent.h"
#include "driver/reference_steps.hpp"
#include "driver/scratch.hpp"
#include "driver/sequence.hpp"
#include "driver/validate.hpp"
#include "model/pattern.hpp"

namespace exlatent::driver {

void run_fit(const FitArgs& a, Order order, Backend /*backend*/, std::FILE* trace_out) {
  if (const int rejection = check_fit_arguments(a, order); rejection != 0) {
    *a.converged = rejection;
    return;
  }
  const FitShape shape{*a.n_subj, *a.n_class, *a.n_dim,
                       model::pattern_count(*a.n_class, *a.n_dim), *a.constrain >= 1};
  Scratch scratch(shape.n_subj, shape.n_dim);
  if (!scratch.complete()) {
    *a.converged = EXLATENT_REJECT_NO_MEMORY;
    return;
  }
  // Created after both rejections, so a refused fit writes no trace line.
  Trace trace(trace_out);
  const Controls controls{shape.constrained, *a.max_iter, *a.tol};
  ReferenceSteps steps(a, shape, scratch, trace);
  // The sequence tests convergence on *a.loglik, so the steps must store each pass's result
  // through that same pointer.
  const Outcome outcome = run_sequence(steps, order, controls, a.loglik, trace);
  *a.converged = outcome.converged;
  // Lines still below the flush threshold reach the stream here.
  trace.flush();
}

}  // namespace exlatent::driver
