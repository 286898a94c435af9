// The order of the steps of a fit, shared by every way of computing them.
// A way of computing them is a type that models FitSteps; each of its steps
// writes the trace lines that belong to it. It may fuse the work inside
// expectation() and maximisation(), or carry results from one to the other,
// as long as every value and line is the same.
#pragma once

#include <cmath>
#include <concepts>

#include "exlatent/order.hpp"
#include "steps/trace.hpp"

namespace exlatent::steps {

using exlatent::Order;

// likelihood_pass()  sets the total log-likelihood (and the per-subject
//                    likelihoods) of the current parameters
// expectation()      the posterior pass, then the diagonal correction
// maximisation()     the weight, delta, mean and variance updates, in order
// sign_step()        the sign codes applied to the means and variances
// final_report()     the closing lines of the trace
// after_likelihood(iteration)  called after every likelihood pass (0 for the
//                    starting pass); false ends the fit after that pass
template <class S>
concept FitSteps = requires(S& steps, int iteration) {
  steps.likelihood_pass();
  steps.expectation();
  steps.maximisation();
  steps.sign_step();
  steps.final_report();
  { steps.after_likelihood(iteration) } -> std::convertible_to<bool>;
};

struct Controls {
  bool constrained = true;  // the sign step and the short trace; else the detailed trace
  int max_iter = 0;
  double tol = 0.0;
};

// What the loop leaves: the iterations run and the convergence flag.
struct SequenceEnd {
  int iterations;
  int converged;
  bool stopped;  // after_likelihood() ended the fit
};

// `loglik` is where steps.likelihood_pass() leaves the total log-likelihood.
template <FitSteps Steps>
SequenceEnd run_sequence(Steps& steps, Order order, const Controls& c, const double* loglik,
                         Trace& trace) {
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

}  // namespace exlatent::steps
