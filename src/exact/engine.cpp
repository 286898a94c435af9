// fit() on the steps of its order, and evaluate(): one pass at fixed
// parameters.
#include "exact/engine.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "exact/fit_steps.hpp"
#include "exact/model.hpp"
#include "exact/passes.hpp"
#include "runtime/pool.hpp"
#include "steps/sequence.hpp"

namespace exlatent::exact {

namespace {

void check_shape(const Shape& shape) {
  if (shape.n_subj < 1 || shape.n_class < 2 || shape.n_dim < 2 || shape.n_dim > 63)
    throw std::invalid_argument("the engine needs N >= 1, K >= 2 and 2 <= J <= 63");
}

// The sequence on one order's steps, then the host's table and the rows.
template <class Steps>
Outcome run(Steps& steps, const Settings& settings, steps::Trace& trace,
            const RowVisitor& visit_rows) {
  const steps::SequenceEnd end =
      steps::run_sequence(steps, settings.order, settings, &steps.loglik, trace);
  steps.finish();
  Outcome out;
  out.loglik = steps.loglik;
  out.iterations = end.iterations;
  out.converged = end.converged;
  out.stopped = end.stopped;
  out.has_table = steps.has_table();
  if (visit_rows && out.has_table) steps.visit_rows(visit_rows);
  return out;
}

}  // namespace

double fixed_bytes(const Shape& shape, Order order, bool keep_table) {
  const double N = static_cast<double>(shape.n_subj), K = static_cast<double>(shape.n_class);
  const double cells = static_cast<double>(shape.n_cells());
  const double patterns = static_cast<double>(shape.n_pattern);
  // lik_, log_lik_, table_lik_ and the maximisation-first order's next_lik_,
  // next_log_lik_; diagonal_entry_; numerator_, denominator_,
  // variance_numerator_.
  const double likelihoods = order == Order::MaximisationFirst ? 5.0 : 3.0;
  const double per_subject = N * (likelihoods + K + 3.0 * cells);
  // Three snapshots of K + 1 + 4 * cells + K doubles, the cell totals, and
  // the row a row visitor is handed.
  const double small = 3.0 * (2.0 * K + 1.0 + 4.0 * cells) + 4.0 * cells + K + patterns;
  // The calling thread computes blocks into a row of its own.
  const double caller = worker_scratch_bytes(shape) + patterns * sizeof(Lanes);
  const double table = keep_table ? N * patterns : 0.0;
  return (per_subject + small + table) * sizeof(double) + caller;
}

double worker_bytes(const Shape& shape) {
  return worker_scratch_bytes(shape) +
         static_cast<double>(kRowsPerWorker) * static_cast<double>(shape.n_pattern) * sizeof(Lanes);
}

Outcome fit(const Shape& shape, const Arrays& a, const Settings& settings, steps::Trace& trace,
            const Observer& observer, const RowVisitor& visit_rows) {
  check_shape(shape);
  if (settings.order == Order::MaximisationFirst && a.table == nullptr && a.start_table == nullptr)
    throw std::invalid_argument("the maximisation-first order needs a starting table");
  if (settings.order == Order::ExpectationFirst) {
    ExpectationFirstSteps steps(shape, a, settings, trace, observer);
    return run(steps, settings, trace, visit_rows);
  }
  MaximisationFirstSteps steps(shape, a, settings, trace, observer);
  return run(steps, settings, trace, visit_rows);
}

void evaluate(const Shape& shape, const Arrays& a, bool constrained, unsigned threads, double* lik,
              double* log_lik, const RowVisitor& visit_rows) {
  check_shape(shape);
  Model model;
  model.take(shape, a);
  Passes passes(shape, a.x, constrained, threads);
  PassPlan plan;
  plan.model = &model;
  plan.lik_out = lik;
  plan.log_lik_out = log_lik;
  std::vector<double> row;
  if (a.table != nullptr || visit_rows) {
    // The rows divide by the likelihoods this same pass computes.
    plan.rows = PassPlan::Rows::Posterior;
    plan.table_out = a.table;
    if (visit_rows) plan.consume = row_by_row(shape.n_pattern, visit_rows, row);
  }
  // A caller's checkpoint (runtime/pool.hpp) counts the blocks as the calling
  // thread takes them in order, whoever computed them; a block of many
  // patterns counts as one per 256 of them, so that the checks come about as
  // often in time at any K^J.
  if (runtime::Checkpoint* check = runtime::Checkpoint::current()) {
    const std::size_t weight = std::max<std::size_t>(1, shape.n_pattern / 256);
    plan.consume = [check, weight, rows = std::move(plan.consume)](std::size_t first, std::size_t valid,
                                                                    const double* r) {
      if (rows) rows(first, valid, r);
      check->advance(weight);
    };
  }
  passes.run(plan);
}

}  // namespace exlatent::exact
