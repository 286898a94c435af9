/*
 * Runs a fit directly on the caller's arrays and stores either the out-of-memory code or the
 * convergence result of the step sequence.
 */
#include "reference/reference_fit.hpp"

#include "reference/reference_steps.hpp"
#include "reference/scratch.hpp"
#include "exlatent.h"
#include "steps/sequence.hpp"

namespace exlatent::reference {

void run_reference(const FitArgs& a, const FitShape& shape, Order order, steps::Trace& trace) {
  Scratch scratch(shape.n_subj, shape.n_dim);
  if (!scratch.complete()) {
    *a.converged = EXLATENT_REJECT_NO_MEMORY;
    // No step has run yet, so the parameters and loglik are still as passed.
    return;
  }
  const steps::Controls controls{shape.constrained, *a.max_iter, *a.tol};
  ReferenceSteps steps(a, shape, scratch, trace);
  *a.converged = steps::run_sequence(steps, order, controls, a.loglik, trace).converged;
}

}  // namespace exlatent::reference
