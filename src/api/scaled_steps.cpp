/*
 * Fits the model with each subject's densities divided by its largest pattern density while still
 * in logs. run_scaled() builds the arrays, scratch space, trace, monitor and a ScaledSteps, lets
 * steps::run_sequence() drive the steps, then turns the final arrays into a Run and summary rows.
 * The likelihood pass leaves a scaled likelihood and its log scale per subject; the unconstrained
 * posterior pass reads both, so a likelihood pass must come before it. Maximisation works from the
 * posterior table alone. Subjects are spread over threads, but totals are added serially in
 * subject order.
 */
#include "api/scaled_steps.hpp"

#include <cmath>
#include <cstddef>
#include <new>

#include "api/driver_arrays.hpp"
#include "api/parallel.hpp"
#include "api/scaled_fit.hpp"
#include "api/thread_count.hpp"
#include "steps/sequence.hpp"
#include "model/density.hpp"
#include "model/pattern.hpp"

namespace exlatent::detail {

namespace {

engine::Shape engine_shape(const driver::FitShape& s) {
  return {static_cast<std::size_t>(s.n_subj), static_cast<std::size_t>(s.n_class),
          static_cast<std::size_t>(s.n_dim), static_cast<std::size_t>(s.n_pattern)};
}

}  // namespace

// The arguments are copied as pointers into the caller's arrays, and scratch, trace and monitor
// are held by reference, so all of them must outlive this object. The cast to size_t comes before
// the multiplication by n_subj, which keeps the N x cells product out of int.
ScaledSteps::ScaledSteps(const driver::FitArgs& a, const driver::FitShape& shape,
                         driver::Scratch& scratch, steps::Trace& trace, FitMonitor& monitor,
                         unsigned threads)
    : a_(a),
      shape_(shape),
      scratch_(scratch),
      trace_(trace),
      monitor_(monitor),
      threads_(threads),
      table_steps_(a, shape, scratch, trace),
      passes_(engine_shape(shape), a.x, shape.constrained, threads),
      workers_(threads),
      scale_by_subj_(static_cast<std::size_t>(shape.n_subj)),
      numerator_(static_cast<std::size_t>(shape.n_cells()) * shape.n_subj),
      denominator_(static_cast<std::size_t>(shape.n_cells()) * shape.n_subj) {
  // One set of buffers per worker, allocated here once and refilled for each subject, so ranges
  // running at the same time never write to the same scratch.
  for (Subject& w : workers_) {
    w.factor.resize(static_cast<std::size_t>(shape.n_cells()));
    w.densities.resize(static_cast<std::size_t>(shape.n_pattern));
    w.groups.resize(static_cast<std::size_t>(shape.n_pattern / shape.n_class));
  }
}

double ScaledSteps::scale_subject(std::size_t s, Subject& w) const {
  const int K = shape_.n_class;
  const double* xs = a_.x + s * static_cast<std::size_t>(shape_.n_dim);
  double log_max = 0.0;
  for (int j = 0; j < shape_.n_dim; ++j) {
    double* f = w.factor.data() + static_cast<std::ptrdiff_t>(j) * K;
    double top = -HUGE_VAL;
    for (int k = 0; k < K; ++k) {
      const double m = a_.mu[j * K + k], v = a_.sigma2[j * K + k];
      // Half the squared distance over the variance: x = 3, m = 1, v = 2 gives (2 * 0.5) * 2 / 2 =
      // 1.
      const double q = (((xs[j] - m) * 0.5) * (xs[j] - m)) / v;
      f[k] = -q - std::log(std::sqrt(v * model::kTwoPi8));
      if (f[k] > top) top = f[k];
    }
    // The best class of each dimension becomes exactly 1 and the others a ratio to it. Log factors
    // -800 and -802 would both be 0 after a plain exp; here they become 1 and about 0.135, and
    // -800 goes into the returned scale.
    for (int k = 0; k < K; ++k) f[k] = std::exp(f[k] - top);
    log_max = log_max + top;
  }
  return log_max;
}

double ScaledSteps::scaled_likelihood(Subject& w, double* d) const {
  const std::size_t K = static_cast<std::size_t>(shape_.n_class);
  const std::size_t J = static_cast<std::size_t>(shape_.n_dim);
  const std::size_t n = static_cast<std::size_t>(shape_.n_pattern);
  // Densities grow from shared prefixes: the pattern a*K + k of j + 1
  // dimensions is g_j[k] * P(a), the product of one density in order.
  for (std::size_t k = 0; k < K; ++k) d[k] = w.factor[k];
  // The growth is done in place. Going down from the last prefix, the writes at a * K and above
  // never reach a prefix still to be read, and d[a] is saved before a = 0 overwrites it. With K =
  // 3 and two dimensions, a = 2 fills d[6..8], then a = 1 fills d[3..5], then a = 0 fills d[0..2].
  std::size_t count = K;
  for (std::size_t j = 1; j < J; ++j) {
    const double* g = w.factor.data() + j * K;
    for (std::size_t a = count; a-- > 0;) {
      const double prefix = d[a];
      for (std::size_t k = 0; k < K; ++k) d[a * K + k] = g[k] * prefix;
    }
    count *= K;
  }
  // The diagonal part in the exact form: weight difference first, class order.
  const std::size_t ones = (n - 1) / (K - 1);
  // The pattern sum below already counts the diagonal patterns with weight delta, so only the
  // excess pi_diag[k] - delta is added here. Their indices are multiples of `ones`: K = 3, J = 2
  // gives 8 / 2 = 4, hence 0, 4 and 8.
  double diagonal = 0.0;
  for (std::size_t k = 0; k < K; ++k) diagonal = d[k * ones] * (a_.pi_diag[k] - *a_.delta) + diagonal;
  // The pattern sum nested as the recursion: groups of K from the last
  // dimension up, each from 0.0 as `result + sum`.
  double* groups = w.groups.data();
  std::size_t size = n / K;
  for (std::size_t g = 0; g < size; ++g) {
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) sum = d[g * K + k] + sum;
    groups[g] = sum;
  }
  // Each round folds K groups into one, in place: group g is written only after its inputs, which
  // start at g * K >= g, are read. For K = 3, J = 3 the sizes go 9, 3, 1, and groups[0] ends as
  // the sum over all patterns.
  while (size > 1) {
    for (std::size_t g = 0; g < size / K; ++g) {
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) sum = groups[g * K + k] + sum;
      groups[g] = sum;
    }
    size /= K;
  }
  return diagonal + *a_.delta * groups[0];
}

// Workers write only to their own subjects' slots. The log scale is added back outside the
// logarithm, so the log-likelihood stays finite where the plain likelihood would underflow.
void ScaledSteps::likelihood_pass() {
  const std::size_t N = static_cast<std::size_t>(shape_.n_subj);
  for_subject_ranges(N, threads_, [&](std::size_t first, std::size_t last, unsigned t) {
    Subject& w = workers_[t];
    for (std::size_t s = first; s < last; ++s) {
      const double log_max = scale_subject(s, w);
      const double lik = scaled_likelihood(w, w.densities.data());
      scratch_.lik_by_subj[s] = lik;
      scale_by_subj_[s] = log_max;
      scratch_.loglik_by_subj[s] = log_max + std::log(lik);
    }
  });
  *a_.loglik = 0;
  // Added serially after the workers have finished, so the rounding of the total and the order of
  // the trace lines do not depend on the thread count. The trace gets the likelihood with its
  // scale restored, which can underflow to 0 while its logarithm is still finite.
  for (std::size_t s = 0; s < N; ++s) {
    *a_.loglik = *a_.loglik + scratch_.loglik_by_subj[s];
    if (!shape_.constrained)
      trace_.subject_likelihood(static_cast<int>(s + 1),
                                std::exp(scale_by_subj_[s]) * scratch_.lik_by_subj[s],
                                scratch_.loglik_by_subj[s]);
  }
}

// Reports the first subject (0-based) whose scaled likelihood is zero, negative, infinite or NaN;
// the negated test is what catches NaN. The monitor's answer is passed on unchanged.
bool ScaledSteps::after_likelihood(int iteration) {
  for (int s = 0; s < shape_.n_subj; ++s) {
    const double lik = scratch_.lik_by_subj[s];
    if (!(std::isfinite(lik) && lik > 0.0))
      return monitor_.on_pass(iteration, *a_.loglik, static_cast<std::size_t>(s), lik);
  }
  return monitor_.on_pass(iteration, *a_.loglik, std::nullopt, 0.0);
}

// The posterior pass, then the diagonal correction. The unconstrained form
// divides the density of the current parameters by the likelihood of the
// last pass, which in maximisation-first order belongs to other parameters,
// so the two scales need not cancel.
void ScaledSteps::expectation() {
  const std::size_t N = static_cast<std::size_t>(shape_.n_subj);
  const std::size_t K = static_cast<std::size_t>(shape_.n_class);
  const std::size_t n = static_cast<std::size_t>(shape_.n_pattern);
  const std::size_t ones = (n - 1) / (K - 1);
  const double delta = *a_.delta;
  for_subject_ranges(N, threads_, [&](std::size_t first, std::size_t last, unsigned t) {
    Subject& w = workers_[t];
    for (std::size_t s = first; s < last; ++s) {
      const double log_max = scale_subject(s, w);
      double* row = a_.ez + s * n;
      const double lik = scaled_likelihood(w, row);
      // The diagonal densities are copied out before the next loop overwrites the row with
      // posteriors. Borrowing w.densities is possible because scaled_likelihood() wrote to the row
      // instead.
      std::vector<double>& diagonal = w.densities;  // only K entries needed here
      for (std::size_t k = 0; k < K; ++k) diagonal[k] = row[k * ones];
      // Density and likelihood carry the same scale here, so it cancels in the quotient.
      for (std::size_t m = 0; m < n; ++m) row[m] = (delta * row[m]) / lik;
      for (std::size_t k = 0; k < K; ++k) {
        double& entry = row[k * ones];
        if (shape_.constrained) {
          // The entry already holds delta times density over likelihood, so this swaps the weight
          // delta for pi_diag[k].
          entry = entry * a_.pi_diag[k] / delta;
        } else {
          // Brings the density from this pass's scale to that of the stored likelihood: log scales
          // -10 now and -12 then give a factor of e^2. With unchanged parameters the factor is 1.
          const double rescale = std::exp(log_max - scale_by_subj_[s]);
          entry = (diagonal[k] * rescale) * a_.pi_diag[k] / scratch_.lik_by_subj[s];
        }
      }
    }
  });
}

void ScaledSteps::maximisation() {
  table_steps_.weight_update();
  table_steps_.delta_update();
  // Means come first: the first pass fills numerators and denominators from the table, and
  // cell_update(false) writes the new mu.
  engine::PassPlan plan;
  plan.rows = engine::PassPlan::Rows::Table;
  plan.table_in = a_.ez;
  plan.mean_numerator = numerator_.data();
  plan.mean_denominator = denominator_.data();
  passes_.run(plan);
  cell_update(false);
  // The second pass measures spread around the means just written, so it cannot be merged with the
  // first or moved ahead of it. It is given no denominator array; cell_update(true) divides by the
  // denominators left from the mean pass.
  engine::PassPlan variance;
  variance.rows = engine::PassPlan::Rows::Table;
  variance.table_in = a_.ez;
  variance.variance_mu = a_.mu;
  variance.variance_numerator = numerator_.data();
  passes_.run(variance);
  cell_update(true);
}

// Each cell's per-subject sums added in subject order, as the drivers add
// them, with their trace lines.
void ScaledSteps::cell_update(bool variance) {
  const std::size_t N = static_cast<std::size_t>(shape_.n_subj);
  double* target = variance ? a_.sigma2 : a_.mu;
  for (int c = 0; c < shape_.n_cells(); ++c) {
    // The trace counts dimensions from 1 and classes from 0: with K = 3, cell 5 is j = 2, k = 2.
    const int j = c / shape_.n_class + 1, k = c % shape_.n_class;
    const std::size_t cells = static_cast<std::size_t>(shape_.n_cells());
    double num_total = 0, den_total = 0;
    for (std::size_t s = 0; s < N; ++s) {
      const double num = numerator_[s * cells + c], den = denominator_[s * cells + c];
      num_total = num_total + num;
      den_total = den_total + den;
      if (!shape_.constrained) trace_.subject_cell(j, k, static_cast<int>(s + 1), num, den);
    }
    target[c] = num_total / den_total;
    if (!shape_.constrained) trace_.cell(j, k, num_total, den_total, target[c]);
  }
}

Run run_scaled(const ProblemSize& size, const Observations& data, const Params& start,
                      const FitOptions& o, int start_index, std::optional<FitMonitor>& monitor,
                      SummaryBuilder& summaries) {
  // Owns the storage that args points into, so it is declared before everything that uses args and
  // outlives the steps.
  DriverArrays arrays(size, data, start, o);
  const driver::FitArgs args = arrays.args();
  const driver::FitShape shape = arrays.shape();
  driver::Scratch scratch(shape.n_subj, shape.n_dim);
  if (!scratch.complete()) throw std::bad_alloc();
  steps::Trace trace(o.trace);
  // The monitor must exist before the steps are built, since they bind a reference to it. It lives
  // in the caller's optional, so the caller can still question it after the run.
  monitor.emplace(steps::ParamsView{args.pi_diag, args.delta, args.mu, args.sigma2}, size.n_class,
                  size.n_cells(), size.constrained, start_index, o.progress);
  ScaledSteps steps(args, shape, scratch, trace, *monitor, fit_threads(o.threads, size));
  const steps::Controls controls{shape.constrained, o.max_iter, o.tol};
  const steps::SequenceEnd out = steps::run_sequence(steps, o.order, controls, args.loglik, trace);
  // Throws if a trace write failed, so such a run returns no result.
  finish_trace(trace);

  Run r;
  r.params = arrays.params();
  r.outcome.loglik = arrays.loglik;
  r.outcome.iterations = out.iterations;
  r.outcome.converged = out.converged;
  r.outcome.stopped = out.stopped;
  // With no iteration in expectation-first order there is no table.
  r.outcome.has_table = out.iterations > 0 || o.order == Order::MaximisationFirst;
  // After a breakdown no row is summarised and no table is kept. The summaries read the table
  // first, because keeping it moves it out of the arrays.
  if (r.outcome.has_table && !monitor->breakdown()) {
    for (std::size_t s = 0; s < size.n_subj; ++s)
      summaries.add_row(s, arrays.ez.data() + s * size.n_pattern);
    if (o.keep_posterior) r.table = std::move(arrays.ez);
  }
  return r;
}

}  // namespace exlatent::detail
