// The order of the steps of a fit, shared by every way of computing them.
// Steps supplies the steps themselves:
//   likelihood_pass()      sets *loglik (and the per-subject likelihoods)
//   posterior_pass(), diagonal_correction(), weight_update(), delta_update(),
//   mean_update(), variance_update(), sign_step(), final_report()
// and writes the trace lines that belong to each step.
#pragma once

#include <cmath>

#include "driver/fit_args.hpp"
#include "driver/trace.hpp"

namespace exlatent::driver {

struct Controls {
  bool constrained;
  int max_iter;
  double tol;
};

// What the loop leaves: the iterations run and the convergence flag.
struct Outcome {
  int iterations;
  int converged;
};

template <class Steps>
Outcome run_sequence(Steps& steps, Order order, const Controls& c, double* loglik, Trace& trace) {
  int keep_going = 1;
  steps.likelihood_pass();
  if (c.constrained) trace.starting_loglik(*loglik);
  int counter = 0;
  while (keep_going > 0 && counter < c.max_iter) {
    if (c.constrained) trace.iteration(counter);
    if (order == Order::ExpectationFirst) {
      steps.posterior_pass();
      steps.diagonal_correction();
    }
    steps.weight_update();
    steps.delta_update();
    steps.mean_update();
    steps.variance_update();
    // The maximisation-first order computes its table from the means and
    // variances before the sign step; the closing pass sees them after it.
    if (order == Order::MaximisationFirst) {
      steps.posterior_pass();
      steps.diagonal_correction();
    }
    if (c.constrained) steps.sign_step();
    const double previous = *loglik;
    steps.likelihood_pass();
    // Strictly greater, so a change that is not a number never stops the loop.
    if (c.tol > std::fabs(*loglik - previous)) keep_going = 0;
    counter = counter + 1;
  }
  int converged = counter < c.max_iter ? 1 : 0;
  if (!std::isfinite(*loglik)) converged = 0;
  steps.final_report();
  return {counter, converged};
}

}  // namespace exlatent::driver
