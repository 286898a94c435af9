// fit(): the entry checks, one run per start on the drivers' own step
// sequence, and the result with its summaries.
#include <cmath>
#include <limits>
#include <new>

#include "api/checks.hpp"
#include "api/driver_arrays.hpp"
#include "api/fit_monitor.hpp"
#include "api/scaled_steps.hpp"
#include "api/starts.hpp"
#include "api/summaries.hpp"
#include "driver/reference_steps.hpp"
#include "driver/scratch.hpp"
#include "driver/sequence.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

namespace {

using api::ProblemSize;

driver::Order driver_order(Order o) {
  return o == Order::ExpectationFirst ? driver::Order::ExpectationFirst
                                      : driver::Order::MaximisationFirst;
}


// One start: a whole fit from `start`, everything but the model summaries.
FitResult run_start(const ProblemSize& size, const Observations& data, const Params& start,
                    const FitOptions& options, int start_index) {
  api::DriverArrays arrays(size, data, start, options);
  const driver::FitArgs args = arrays.args();
  const driver::FitShape shape = arrays.shape();
  driver::Scratch scratch(shape.n_subj, shape.n_dim);
  if (!scratch.complete()) throw std::bad_alloc();
  driver::Trace trace(options.trace);
  api::FitMonitor monitor(args, shape, scratch.lik_by_subj, start_index, options.progress);
  const driver::Controls controls{shape.constrained, options.max_iter, options.tol};

  driver::Outcome outcome{0, 0};
  bool broke_down = false;
  try {
    if (options.numerics == Numerics::Exact) {
      driver::ReferenceSteps inner(args, shape, scratch, trace);
      api::MonitoredSteps steps(inner, monitor);
      outcome = driver::run_sequence(steps, driver_order(options.order), controls, args.loglik,
                                     trace);
    } else {
      api::ScaledSteps inner(args, shape, scratch, trace);
      api::MonitoredSteps steps(inner, monitor);
      outcome = driver::run_sequence(steps, driver_order(options.order), controls, args.loglik,
                                     trace);
    }
  } catch (const api::BreakdownStop&) {
    broke_down = true;
  }
  trace.flush();

  FitResult r;
  r.loglik_history = monitor.history();
  if (broke_down) {
    r.breakdown = monitor.breakdown();
    r.ending = Ending::NumericalBreakdown;
    r.params = monitor.last_sound();
    const int at = r.breakdown->iteration;
    r.iterations = at > 0 ? at - 1 : 0;
    r.loglik = at > 0 ? monitor.last_sound_loglik()
                      : (r.loglik_history.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                  : r.loglik_history[0]);
    return r;
  }
  r.params = arrays.params();
  r.loglik = arrays.loglik;
  r.iterations = outcome.iterations;
  r.converged = outcome.converged == 1;
  r.ending = r.converged ? Ending::Converged : Ending::IterationCap;
  // With no iteration in expectation-first order there is no table.
  if (outcome.iterations > 0 || options.order == Order::MaximisationFirst) {
    api::SummaryBuilder summaries(size.n_subj, size.n_class, size.n_dim);
    for (std::size_t s = 0; s < size.n_subj; ++s)
      summaries.add_row(s, arrays.ez.data() + s * size.n_pattern);
    r.subjects = summaries.take();
    if (options.keep_posterior) r.posterior = std::move(arrays.ez);
  }
  return r;
}

bool better(const FitResult& candidate, const FitResult& best) {
  if (candidate.ending == Ending::NumericalBreakdown) return false;
  if (best.ending == Ending::NumericalBreakdown) return true;
  return candidate.loglik > best.loglik;
}

}  // namespace

FitResult fit(const Observations& data, const Params& start, const FitOptions& options) {
  const ProblemSize size = api::check_fit_inputs(data, start, options);
  FitResult best;
  std::vector<StartReport> reports;
  try {
    for (int i = 0; i < options.starts; ++i) {
      Params from = i == 0 ? start : api::perturbed_start(start, options.sign_codes, options.seed, i);
      FitResult r = run_start(size, data, from, options, i);
      reports.push_back({std::move(from), r.loglik, r.iterations, r.ending, r.breakdown});
      if (i == 0 || better(r, best)) best = std::move(r);
    }
  } catch (const std::bad_alloc&) {
    throw ResourceError("not enough memory for a fit of " + std::to_string(size.n_subj) +
                        " subjects x " + std::to_string(size.n_pattern) + " patterns");
  }
  best.starts = std::move(reports);
  best.n_free_parameters = free_parameter_count(size.n_class, size.n_dim, options.sign_codes);
  const double n_free = static_cast<double>(best.n_free_parameters);
  best.bic = -2.0 * best.loglik + n_free * std::log(static_cast<double>(size.n_subj));
  best.aic = -2.0 * best.loglik + 2.0 * n_free;
  return best;
}

}  // namespace exlatent
