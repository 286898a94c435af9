/*
 * Carries out the steps of an EM fit by describing each pass over the subjects in a PassPlan,
 * running it, and then totalling the per-subject results in subject order. A posterior pass leaves
 * the mean sums and part of the table sum in shared buffers; maximise() turns them into means,
 * runs a second pass over the same rows for the variances, and only then updates weights and
 * delta. Because the parameters are overwritten on the way, table_model_ and table_lik_ keep what
 * the current table was made from, so that its rows can be made again. The two orders differ in
 * which pass makes the rows and what else it computes for a later step.
 */
#include "exact/fit_steps.hpp"

#include <algorithm>
#include <cmath>

#include "steps/closing_steps.hpp"
#include "steps/updates.hpp"

namespace exlatent::exact {

StepsOnEngine::StepsOnEngine(const Shape& shape, const Arrays& a, const Settings& settings,
                             steps::Trace& trace, const Observer& observer)
    : shape_(shape),
      a_(a),
      settings_(settings),
      trace_(trace),
      passes_(shape, a.x, settings.constrained, settings.threads, settings.cpus),
      lik_(shape.n_subj),
      log_lik_(shape.n_subj),
      table_lik_(shape.n_subj),
      observer_(observer),
      diagonal_entry_(shape.n_class * shape.n_subj),
      numerator_(shape.n_cells() * shape.n_subj),
      denominator_(shape.n_cells() * shape.n_subj),
      variance_numerator_(shape.n_cells() * shape.n_subj) {
  // This order maximises before its first expectation, so it must start from a table; the caller's
  // own table is preferred to start_table when both are given.
  if (settings.order == Order::MaximisationFirst) {
    if (a.table != nullptr) table_ = TableState::Stored;
    else if (a.start_table != nullptr) table_ = TableState::Start;
  }
  // A table that does not stay in the caches costs more to write and read
  // back every iteration than its rows cost to make again: such a table is
  // streamed like no table at all and written once, at the end.
  const double table_bytes =
      static_cast<double>(shape.n_subj) * static_cast<double>(shape.n_pattern) * sizeof(double);
  // For example, 1000 subjects with 81 patterns take 1000 * 81 * 8 = 648000 bytes, so the table is
  // kept up to date only if cached_table_bytes is at least that. Otherwise table_out_ is null and
  // the passes store no rows.
  table_out_ = table_bytes <= static_cast<double>(settings.cached_table_bytes) ? a.table : nullptr;
  // Everything the fit needs is taken before anything is written (here and
  // in the constructors of the orders): a fit that cannot get its memory is
  // rejected untouched.
  for (Model* m : {&pass_model_, &table_model_}) m->take(shape, a);
  // Numerator totals fill the first half and denominator totals the second: with 6 cells, cell 2
  // has its numerator at 2 and its denominator at 8.
  mean_totals_.resize(2 * shape.n_cells());
  variance_totals_.resize(2 * shape.n_cells());
  diagonal_totals_.resize(shape.n_class);
}

// Reports the first subject whose likelihood is zero, negative, infinite or NaN, or kNoSubject if
// there is none, and returns the observer's answer unchanged. Without an observer the answer is
// true.
bool StepsOnEngine::after_likelihood(int iteration) {
  if (!observer_) return true;
  std::size_t bad = kNoSubject;
  for (std::size_t s = 0; s < shape_.n_subj; ++s)
    if (!(std::isfinite(lik_[s]) && lik_[s] > 0)) {
      bad = s;
      break;
    }
  return observer_(PassReport{iteration, loglik, bad});
}

void StepsOnEngine::sign_step() {
  steps::apply_sign_codes(a_.sign_code, a_.mu, a_.sigma2, shape_.n_cells());
}

void StepsOnEngine::final_report() {
  steps::write_final_report(trace_, a_.pi_diag, shape_.n_class, *a_.delta, a_.mu, a_.sigma2,
                            shape_.n_cells());
}

void StepsOnEngine::visit_rows(const RowVisitor& visit) {
  PassPlan plan = rows_of_table();
  std::vector<double> row;
  plan.consume = row_by_row(shape_.n_pattern, visit, row);
  passes_.run(plan);
}

void StepsOnEngine::densities_pass() {
  pass_model_.take(shape_, a_);
  PassPlan plan;
  plan.rows = PassPlan::Rows::Densities;
  plan.model = &pass_model_;
  plan.lik_out = lik_.data();
  plan.log_lik_out = log_lik_.data();
  passes_.run(plan);
}

// Added one subject after another on the calling thread, since floating-point sums depend on their
// order; the total is then the same for any thread count.
void StepsOnEngine::total_likelihood() {
  loglik = 0;
  for (std::size_t s = 0; s < shape_.n_subj; ++s) {
    loglik = loglik + log_lik_[s];
    if (!settings_.constrained)
      trace_.subject_likelihood(static_cast<int>(s + 1), lik_[s], log_lik_[s]);
  }
}

// The plan only points at the model and the likelihoods, so both must stay unchanged until the
// pass has run. With previous_lik null, the rows divide by the likelihoods of the same pass.
PassPlan StepsOnEngine::posterior_plan(const Model& model, const double* previous_lik) const {
  PassPlan plan;
  plan.rows = PassPlan::Rows::Posterior;
  plan.model = &model;
  plan.previous_lik = previous_lik;
  plan.table_out = table_out_;
  return plan;
}

PassPlan StepsOnEngine::rows_of_table() const {
  PassPlan plan;
  switch (table_) {
    case TableState::Start:
      plan.rows = PassPlan::Rows::Table;
      plan.table_in = a_.start_table;
      break;
    case TableState::Stored:
      plan.rows = PassPlan::Rows::Table;
      plan.table_in = a_.table;
      break;
    case TableState::None:
    case TableState::Recipe:
      // Made again from the snapshots, not from a_ and lik_, which may already hold newer values.
      plan.rows = PassPlan::Rows::Posterior;
      plan.model = &table_model_;
      plan.previous_lik = table_lik_.data();
      break;
  }
  return plan;
}

// Clears the table sum, so it belongs only to the first pass over a table's rows; the variance
// pass must continue the sum, not restart it.
void StepsOnEngine::add_maximisation_sums(PassPlan& plan) {
  table_total_ = 0;
  plan.table_total = &table_total_;
  plan.table_last = passes_.table_split();  // the variance pass adds the rest
  plan.diagonal_entry = diagonal_entry_.data();
  plan.mean_numerator = numerator_.data();
  plan.mean_denominator = denominator_.data();
}

void StepsOnEngine::maximise(bool sums_known) {
  if (!sums_known) {
    PassPlan plan = rows_of_table();
    add_maximisation_sums(plan);
    passes_.run(plan);
  }
  // The new means come first: the variance pass needs them. Nothing before
  // the variance update reads the new weights, so the weight and delta
  // updates follow it; their lines still come first.
  cell_totals(numerator_, nullptr, a_.mu, mean_totals_);
  // a_.mu is already new here, but remade rows still come from the old parameters in table_model_,
  // so both passes see the same posterior.
  PassPlan plan = rows_of_table();
  plan.variance_mu = a_.mu;
  plan.variance_numerator = variance_numerator_.data();
  // The same rows as the pass that took the first part of the table sum.
  plan.table_total = &table_total_;
  plan.table_first = passes_.table_split();
  passes_.run(plan);
  // Means and variances share their denominators, so the totals in the second half of mean_totals_
  // are reused.
  cell_totals(variance_numerator_, mean_totals_.data() + shape_.n_cells(), a_.sigma2,
              variance_totals_);
  weight_update();
  delta_update();
  trace_cells(numerator_, mean_totals_, a_.mu);
  trace_cells(variance_numerator_, variance_totals_, a_.sigma2);
}

// Two cases need this pass: the closing likelihood pass has overwritten the host's table with the
// next iteration's rows, or the rows were streamed and never stored. Both are settled by remaking
// the current table from its snapshots.
void StepsOnEngine::write_table(bool host_table_ahead) {
  if (!host_table_ahead && !(a_.table != nullptr && table_ == TableState::Recipe)) return;
  PassPlan plan = posterior_plan(table_model_, table_lik_.data());
  // Replaces table_out_, which is null for a streamed table.
  plan.table_out = a_.table;
  passes_.run(plan);
}

// Needs the complete table_total_, so it must follow the variance pass; it leaves weight_sum_ for
// delta_update().
void StepsOnEngine::weight_update() {
  steps::subject_order_sums(diagonal_entry_.data(), shape_.n_class, shape_.n_subj,
                            diagonal_totals_.data());
  weight_sum_ =
      steps::update_weights([&](std::size_t k) { return diagonal_totals_[k]; }, table_total_,
                            a_.pi_diag, shape_.n_class, settings_.constrained, trace_);
}

void StepsOnEngine::delta_update() {
  steps::update_delta(weight_sum_, shape_.n_pattern, shape_.n_class, a_.delta,
                      settings_.constrained, trace_);
}

void StepsOnEngine::cell_totals(const std::vector<double>& numerator, const double* denominators,
                                double* target, std::vector<double>& totals) const {
  const std::size_t cells = shape_.n_cells();
  steps::subject_order_sums(numerator.data(), cells, shape_.n_subj, totals.data());
  if (denominators != nullptr)
    std::copy(denominators, denominators + cells, totals.begin() + cells);
  else steps::subject_order_sums(denominator_.data(), cells, shape_.n_subj, totals.data() + cells);
  for (std::size_t c = 0; c < cells; ++c) target[c] = totals[c] / totals[cells + c];
}

// Values lie subject by subject, hence the stride of `cells`: with 6 cells, cell 2 of subject 3
// (both from 0) is at 3 * 6 + 2 = 20.
void StepsOnEngine::trace_cells(const std::vector<double>& numerator,
                                const std::vector<double>& totals, const double* target) {
  if (settings_.constrained) return;
  const std::size_t cells = shape_.n_cells();
  for (std::size_t c = 0; c < cells; ++c)
    steps::trace_cell_update(trace_, c, shape_.n_class, numerator.data() + c,
                             denominator_.data() + c, cells, shape_.n_subj, totals[c],
                             totals[cells + c], target[c]);
}

ExpectationFirstSteps::ExpectationFirstSteps(const Shape& shape, const Arrays& a,
                                             const Settings& settings, steps::Trace& trace,
                                             const Observer& observer)
    : StepsOnEngine(shape, a, settings, trace, observer) {
  next_model_.take(shape, a);
}

void ExpectationFirstSteps::likelihood_pass() {
  if (first_pass_) {
    first_pass_ = false;
    densities_pass();
  } else {
    // The closing pass: these parameters' likelihoods, and the table of the
    // next iteration from them with its maximisation sums.
    next_model_.take(shape_, a_);
    // Uses next_model_ so that table_model_ still describes the current table, which is the one to
    // keep if the fit ends here. The sums overwrite those of the iteration just maximised.
    PassPlan plan = posterior_plan(next_model_, nullptr);
    plan.lik_out = lik_.data();
    plan.log_lik_out = log_lik_.data();
    add_maximisation_sums(plan);
    passes_.run(plan);
    next_table_made_ = true;
    if (plan.table_out != nullptr) host_table_ahead_ = true;
  }
  total_likelihood();
}

void ExpectationFirstSteps::expectation() {
  table_lik_ = lik_;
  if (next_table_made_) {
    // The closing likelihood pass has made this table already.
    std::swap(table_model_, next_model_);
    host_table_ahead_ = false;
    next_table_made_ = false;
  } else {
    table_model_.take(shape_, a_);
    PassPlan plan = posterior_plan(table_model_, table_lik_.data());
    add_maximisation_sums(plan);
    passes_.run(plan);
  }
  table_made();
}

MaximisationFirstSteps::MaximisationFirstSteps(const Shape& shape, const Arrays& a,
                                               const Settings& settings, steps::Trace& trace,
                                               const Observer& observer)
    : StepsOnEngine(shape, a, settings, trace, observer),
      next_lik_(shape.n_subj),
      next_log_lik_(shape.n_subj) {}

void MaximisationFirstSteps::likelihood_pass() {
  // The likelihoods from the last expectation hold only while the parameters are exactly those it
  // used; after any change they are computed afresh.
  if (next_lik_known_ && table_model_.same_as(shape_, a_)) {
    lik_.swap(next_lik_);
    log_lik_.swap(next_log_lik_);
  } else {
    densities_pass();
  }
  // Cleared on both paths, because after the swap next_lik_ holds the older likelihoods.
  next_lik_known_ = false;
  total_likelihood();
}

void MaximisationFirstSteps::expectation() {
  // The correction divides by the likelihoods of the last likelihood pass,
  // which saw the parameters before the maximisation step.
  table_model_.take(shape_, a_);
  // A copy, since likelihood_pass() replaces lik_ while these divisors are still needed to remake
  // the rows.
  table_lik_ = lik_;
  PassPlan plan = posterior_plan(table_model_, table_lik_.data());
  plan.lik_out = next_lik_.data();
  plan.log_lik_out = next_log_lik_.data();
  add_maximisation_sums(plan);
  passes_.run(plan);
  next_lik_known_ = true;
  // Lets the next maximisation skip its first pass over the rows.
  sums_known_ = true;
  table_made();
}

}  // namespace exlatent::exact
