// The steps of a fit on the engine. Each step of the sequence is computed by
// one or two passes over the subjects; whatever the literal composition sums
// over subjects is added here, afterwards, in subject order.
#include "engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "steps/closing_steps.hpp"
#include "steps/sequence.hpp"
#include "steps/updates.hpp"
#include "engine/model.hpp"
#include "engine/passes.hpp"

namespace exlatent::engine {

namespace {

class EngineSteps {
 public:
  EngineSteps(const Shape& shape, const Arrays& a, const Settings& settings, steps::Trace& trace,
              const Observer& observer)
      : shape_(shape),
        a_(a),
        settings_(settings),
        trace_(trace),
        observer_(observer),
        passes_(shape, a.x, settings.constrained, settings.threads),
        lik_(shape.n_subj),
        log_lik_(shape.n_subj),
        table_lik_(shape.n_subj),
        diagonal_entry_(shape.n_class * shape.n_subj),
        numerator_(shape.n_cells() * shape.n_subj),
        denominator_(shape.n_cells() * shape.n_subj),
        variance_numerator_(shape.n_cells() * shape.n_subj) {
    if (settings.order == Order::MaximisationFirst) {
      if (a.table != nullptr)
        table_ = TableState::Stored;
      else if (a.start_table != nullptr)
        table_ = TableState::Start;
    }
    // A table that does not stay in the caches costs more to write and read
    // back every iteration than its rows cost to make again: such a table is
    // streamed like no table at all and written once, at the end.
    const double table_bytes = static_cast<double>(shape.n_subj) *
                               static_cast<double>(shape.n_pattern) * sizeof(double);
    table_out_ = table_bytes <= static_cast<double>(settings.cached_table_bytes) ? a.table : nullptr;
    // Everything the fit needs is taken here, before anything is written: a
    // fit that cannot get its memory is rejected untouched.
    for (Model* m : {&pass_model_, &table_model_, &next_model_}) m->take(shape, a);
    mean_totals_.resize(2 * shape.n_cells());
    variance_totals_.resize(2 * shape.n_cells());
    diagonal_totals_.resize(shape.n_class);
    if (settings.order == Order::MaximisationFirst) {
      next_lik_.resize(shape.n_subj);
      next_log_lik_.resize(shape.n_subj);
    }
  }

  double loglik = 0.0;
  bool has_table() const { return table_ != TableState::None; }

  // In the expectation-first order every closing likelihood pass also makes
  // the next iteration's table from the same parameters, with what the
  // maximisation step needs from each row; should the fit stop there,
  // finish() puts the last iteration's table back. Otherwise the pass gives
  // the likelihoods alone, or takes them over from the posterior pass of the
  // maximisation-first order when the sign step has changed nothing since.
  void likelihood_pass() {
    const bool first = passes_run_++ == 0;
    if (settings_.order == Order::ExpectationFirst && !first) {
      next_model_.take(shape_, a_);
      PassPlan plan = posterior_plan(next_model_, nullptr);
      plan.lik_out = lik_.data();
      plan.log_lik_out = log_lik_.data();
      add_maximisation_sums(plan);
      passes_.run(plan);
      next_ready_ = true;
      if (table_out_ != nullptr) table_overwritten_ = true;
    } else if (settings_.order == Order::MaximisationFirst && next_ready_ &&
               table_model_.same_as(shape_, a_)) {
      lik_.swap(next_lik_);
      log_lik_.swap(next_log_lik_);
      next_ready_ = false;
    } else {
      pass_model_.take(shape_, a_);
      PassPlan plan;
      plan.rows = PassPlan::Rows::Densities;
      plan.model = &pass_model_;
      plan.lik_out = lik_.data();
      plan.log_lik_out = log_lik_.data();
      passes_.run(plan);
    }
    loglik = 0;
    for (std::size_t s = 0; s < shape_.n_subj; ++s) {
      loglik = loglik + log_lik_[s];
      if (!settings_.constrained)
        trace_.subject_likelihood(static_cast<int>(s + 1), lik_[s], log_lik_[s]);
    }
  }

  bool after_likelihood(int iteration) {
    if (!observer_) return true;
    std::size_t bad = kNoSubject;
    for (std::size_t s = 0; s < shape_.n_subj; ++s)
      if (!(std::isfinite(lik_[s]) && lik_[s] > 0)) {
        bad = s;
        break;
      }
    return observer_(PassReport{iteration, loglik, bad});
  }

  // The posterior pass and the diagonal correction. In the maximisation-first
  // order the pass also gives the likelihood parts of the new parameters and
  // what the next maximisation step needs from each row.
  void expectation() {
    if (settings_.order == Order::ExpectationFirst) {
      if (next_ready_) {
        // The closing likelihood pass has made this table already.
        std::swap(table_model_, next_model_);
        table_lik_ = lik_;
        table_overwritten_ = false;
      } else {
        table_model_.take(shape_, a_);
        table_lik_ = lik_;
        PassPlan plan = posterior_plan(table_model_, table_lik_.data());
        add_maximisation_sums(plan);
        passes_.run(plan);
      }
      next_ready_ = false;
      sums_ready_ = true;
    } else {
      table_model_.take(shape_, a_);
      table_lik_ = lik_;
      PassPlan plan = posterior_plan(table_model_, table_lik_.data());
      plan.lik_out = next_lik_.data();
      plan.log_lik_out = next_log_lik_.data();
      add_maximisation_sums(plan);
      passes_.run(plan);
      next_ready_ = true;
      sums_ready_ = true;
    }
    table_ = table_out_ != nullptr ? TableState::Stored : TableState::Recipe;
  }

  void maximisation() {
    if (!sums_ready_) {
      PassPlan plan = rows_of_table();
      add_maximisation_sums(plan);
      passes_.run(plan);
    }
    sums_ready_ = false;
    // The new means come first: the variance pass needs them. Nothing
    // before the variance update reads the new weights, so the weight and
    // delta updates follow it; their lines still come first.
    cell_totals(numerator_, nullptr, a_.mu, mean_totals_);
    PassPlan plan = rows_of_table();
    plan.variance_mu = a_.mu;
    plan.variance_numerator = variance_numerator_.data();
    passes_.run(plan);
    cell_totals(variance_numerator_, mean_totals_.data() + shape_.n_cells(), a_.sigma2,
                variance_totals_);
    weight_update();
    delta_update();
    trace_cells(numerator_, mean_totals_, a_.mu);
    trace_cells(variance_numerator_, variance_totals_, a_.sigma2);
  }

  // After the last step: the host's table holds the last iteration's table.
  void finish() {
    if (!table_overwritten_ && !(a_.table != nullptr && table_ == TableState::Recipe)) return;
    PassPlan plan = posterior_plan(table_model_, table_lik_.data());
    plan.table_out = a_.table;
    passes_.run(plan);
    table_overwritten_ = false;
  }

  void sign_step() { steps::apply_sign_codes(a_.sign_code, a_.mu, a_.sigma2, shape_.n_cells()); }

  void final_report() {
    steps::write_final_report(trace_, a_.pi_diag, shape_.n_class, *a_.delta, a_.mu, a_.sigma2,
                               shape_.n_cells());
  }

  // Every row of the final table, in subject order.
  void visit_rows(const RowVisitor& visit) {
    PassPlan plan = rows_of_table();
    std::vector<double> row;
    plan.consume = row_by_row(shape_.n_pattern, visit, row);
    passes_.run(plan);
  }

 private:
  enum class TableState {
    None,    // no table yet (expectation-first before its first iteration)
    Start,   // the caller's starting table (streaming, maximisation first)
    Stored,  // a.table
    Recipe,  // streaming: recomputed from table_model_ and table_lik_
  };

  // The rows of `model`'s table, stored into the host's table if there is one.
  PassPlan posterior_plan(const Model& model, const double* previous_lik) const {
    PassPlan plan;
    plan.rows = PassPlan::Rows::Posterior;
    plan.model = &model;
    plan.previous_lik = previous_lik;
    plan.table_out = table_out_;
    return plan;
  }

  PassPlan rows_of_table() const {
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
        plan.rows = PassPlan::Rows::Posterior;
        plan.model = &table_model_;
        plan.previous_lik = table_lik_.data();
        break;
    }
    return plan;
  }

  // The sums of the weight and mean updates, taken from each row: the
  // diagonal entries, every cell's mean numerator and denominator, and the
  // table sum T, whose chain of additions hides behind the mean kernel.
  void add_maximisation_sums(PassPlan& plan) {
    table_total_ = 0;
    plan.table_total = &table_total_;
    plan.diagonal_entry = diagonal_entry_.data();
    plan.mean_numerator = numerator_.data();
    plan.mean_denominator = denominator_.data();
  }

  void weight_update() {
    steps::subject_order_sums(diagonal_entry_.data(), shape_.n_class, shape_.n_subj,
                              diagonal_totals_.data());
    weight_sum_ = steps::update_weights([&](std::size_t k) { return diagonal_totals_[k]; },
                                        table_total_, a_.pi_diag, shape_.n_class,
                                        settings_.constrained, trace_);
  }

  void delta_update() {
    steps::update_delta(weight_sum_, shape_.n_pattern, shape_.n_class, a_.delta,
                        settings_.constrained, trace_);
  }

  // Sums each cell's per-subject numerators and denominators in subject
  // order into the new mean (or variance) target[c]; `totals` receives A of
  // every cell, then B of every cell.
  // The denominator sums B are the same in both updates: `denominators`
  // passes them on once they are known.
  void cell_totals(const std::vector<double>& numerator, const double* denominators, double* target,
                   std::vector<double>& totals) const {
    const std::size_t cells = shape_.n_cells();
    steps::subject_order_sums(numerator.data(), cells, shape_.n_subj, totals.data());
    if (denominators != nullptr)
      std::copy(denominators, denominators + cells, totals.begin() + cells);
    else
      steps::subject_order_sums(denominator_.data(), cells, shape_.n_subj, totals.data() + cells);
    for (std::size_t c = 0; c < cells; ++c) target[c] = totals[c] / totals[cells + c];
  }

  // The detailed trace's lines of every cell update, cell by cell.
  void trace_cells(const std::vector<double>& numerator, const std::vector<double>& totals,
                   const double* target) {
    if (settings_.constrained) return;
    const std::size_t cells = shape_.n_cells();
    for (std::size_t c = 0; c < cells; ++c)
      steps::trace_cell_update(trace_, c, shape_.n_class, numerator.data() + c,
                               denominator_.data() + c, cells, shape_.n_subj, totals[c],
                               totals[cells + c], target[c]);
  }

  Shape shape_;
  Arrays a_;
  double* table_out_ = nullptr;  // where the passes store rows: a.table or none
  Settings settings_;
  steps::Trace& trace_;
  const Observer& observer_;
  Passes passes_;

  std::vector<double> lik_, log_lik_;  // the most recent likelihood pass
  TableState table_ = TableState::None;
  Model table_model_;              // the parameters of the current table
  std::vector<double> table_lik_;  // the likelihoods its correction divided by
  Model pass_model_;               // the parameters of a likelihood pass
  int passes_run_ = 0;             // likelihood passes so far
  // Expectation first: the parameters of the table that the last closing
  // likelihood pass made. Maximisation first: the likelihoods of
  // table_model_, from the posterior pass. next_ready_ says they are there.
  Model next_model_;
  std::vector<double> next_lik_, next_log_lik_;
  bool next_ready_ = false;
  bool sums_ready_ = false;         // the maximisation sums of the current table
  bool table_overwritten_ = false;  // the host's table holds a later table

  // Per-subject results, one row per subject.
  std::vector<double> diagonal_entry_;                 // N x K
  std::vector<double> numerator_;                      // N x cells: mean numerators
  std::vector<double> denominator_;                    // N x cells: mean denominators
  std::vector<double> variance_numerator_;             // N x cells
  std::vector<double> mean_totals_, variance_totals_;  // A and B of every cell
  std::vector<double> diagonal_totals_;                // K
  double table_total_ = 0.0;                           // T
  double weight_sum_ = 0.0;                            // S
};

void check_shape(const Shape& shape) {
  if (shape.n_subj < 1 || shape.n_class < 2 || shape.n_dim < 2 || shape.n_dim > 63)
    throw std::invalid_argument("the engine needs N >= 1, K >= 2 and 2 <= J <= 63");
}

}  // namespace

Outcome fit(const Shape& shape, const Arrays& a, const Settings& settings, steps::Trace& trace,
            const Observer& observer, const RowVisitor& visit_rows) {
  check_shape(shape);
  if (settings.order == Order::MaximisationFirst && a.table == nullptr && a.start_table == nullptr)
    throw std::invalid_argument("the maximisation-first order needs a starting table");
  EngineSteps steps(shape, a, settings, trace, observer);
  const steps::Controls controls{settings.constrained, settings.max_iter, settings.tol};
  const steps::SequenceEnd o =
      steps::run_sequence(steps, settings.order, controls, &steps.loglik, trace);
  steps.finish();
  Outcome out;
  out.loglik = steps.loglik;
  out.iterations = o.iterations;
  out.converged = o.converged;
  out.stopped = o.stopped;
  out.has_table = steps.has_table();
  if (visit_rows && out.has_table) steps.visit_rows(visit_rows);
  return out;
}

void evaluate(const Shape& shape, const Arrays& a, bool constrained, unsigned threads,
              double* lik, double* log_lik, const RowVisitor& visit_rows) {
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
  passes.run(plan);
}

}  // namespace exlatent::engine
