// The order of the steps of a fit, shared by every way of computing them.
// Steps supplies the steps themselves:
//   likelihood_pass()  sets *loglik (and the per-subject likelihoods)
//   expectation()      the posterior pass, then the diagonal correction
//   maximisation()     the weight, delta, mean and variance updates, in order
//   sign_step(), final_report()
//   after_likelihood(iteration)  called after every likelihood pass (0 for the
//                      starting pass); false ends the fit after that pass
// and writes the trace lines that belong to each step. A way of computing
// them may fuse the work inside expectation() and maximisation(), or carry
// results from one to the other, as long as every value and line is the same.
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
  bool stopped;  // after_likelihood() ended the fit
};

template <class Steps>
Outcome run_sequence(Steps& steps, Order order, const Controls& c, double* loglik, Trace& trace) {
  int keep_going = 1;
  steps.likelihood_pass();
  if (c.constrained) trace.starting_loglik(*loglik);
  bool stopped = !steps.after_likelihood(0);
  int counter = 0;
  while (!stopped && keep_going > 0 && counter < c.max_iter) {
    if (c.constrained) trace.iteration(counter);
    if (order == Order::ExpectationFirst) steps.expectation();
    steps.maximisation();
    // The maximisation-first order computes its table from the means and
    // variances before the sign step; the closing pass sees them after it.
    if (order == Order::MaximisationFirst) steps.expectation();
    if (c.constrained) steps.sign_step();
    const double previous = *loglik;
    steps.likelihood_pass();
    // Strictly greater, so a change that is not a number never stops the loop.
    if (c.tol > std::fabs(*loglik - previous)) keep_going = 0;
    counter = counter + 1;
    stopped = !steps.after_likelihood(counter);
  }
  int converged = counter < c.max_iter ? 1 : 0;
  if (!std::isfinite(*loglik) || stopped) converged = 0;
  steps.final_report();
  return {counter, converged, stopped};
}

}  // namespace exlatent::driver
