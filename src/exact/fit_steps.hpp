// The steps of a fit on the engine, one type per order. Each step of the
// sequence is computed by one or two passes over the subjects; whatever the
// literal composition sums over subjects is added here, afterwards, in
// subject order.
//
// What both orders share (the passes, the per-subject results, the current
// table and the maximisation step) is StepsOnEngine; the two orders differ
// only in which pass makes which rows, and each keeps that state in its own
// type:
//   - expectation first: every closing likelihood pass also makes the next
//     iteration's table from the same parameters, with what the maximisation
//     step needs from each row, so the next expectation step has nothing to
//     compute; should the fit stop there, finish() puts the last iteration's
//     table back into the host's table;
//   - maximisation first: the posterior pass that follows the maximisation
//     step also gives the likelihoods of the new parameters, which the
//     closing likelihood pass takes over when the sign step has changed
//     nothing since.
#pragma once

#include <cstddef>
#include <vector>

#include "exact/arrays.hpp"
#include "exact/model.hpp"
#include "exact/passes.hpp"

namespace exlatent::exact {

class StepsOnEngine {
 public:
  StepsOnEngine(const Shape& shape, const Arrays& a, const Settings& settings, steps::Trace& trace,
                const Observer& observer);

  double loglik = 0.0;  // the total of the last likelihood pass
  bool has_table() const { return table_ != TableState::None; }

  bool after_likelihood(int iteration);
  void sign_step();
  void final_report();
  // Every row of the final table, in subject order.
  void visit_rows(const RowVisitor& visit);

 protected:
  enum class TableState {
    None,    // no table yet (expectation-first before its first iteration)
    Start,   // the caller's starting table (streaming, maximisation first)
    Stored,  // a.table
    Recipe,  // streaming: recomputed from table_model_ and table_lik_
  };

  // The likelihood pass on the densities alone, into lik_ and log_lik_.
  void densities_pass();
  // loglik from log_lik_, and the detailed trace's lines of every subject.
  void total_likelihood();
  // The rows of `model`'s table, stored into the host's table if it is kept.
  PassPlan posterior_plan(const Model& model, const double* previous_lik) const;
  // The rows of the current table, wherever they are.
  PassPlan rows_of_table() const;
  // The sums of the weight and mean updates, taken from each row: the
  // diagonal entries, every cell's mean numerator and denominator, and the
  // sum of the whole table, whose chain of additions hides behind the mean
  // kernel. On several threads the sum takes only the first part of the
  // table here; the variance pass, over the same rows, adds the rest.
  void add_maximisation_sums(PassPlan& plan);
  // After a posterior pass of table_model_: where its rows are now.
  void table_made() { table_ = table_out_ != nullptr ? TableState::Stored : TableState::Recipe; }
  // The maximisation step; the sums of the weight and mean updates were taken
  // by the pass that made the current table if `sums_known`, else are taken
  // here.
  void maximise(bool sums_known);
  // After the last step: writes the current table into the host's table if
  // it is not there (streamed, or overwritten by a later one).
  void write_table(bool host_table_ahead);

  const Shape shape_;
  const Arrays a_;
  const Settings settings_;
  steps::Trace& trace_;
  Passes passes_;
  std::vector<double> lik_, log_lik_;  // the most recent likelihood pass
  Model table_model_;                  // the parameters of the current table
  std::vector<double> table_lik_;      // the likelihoods its correction divided by

 private:
  void weight_update();
  void delta_update();
  // Sums each cell's per-subject numerators and denominators in subject order
  // into the new mean (or variance) target[c]; `totals` receives the
  // numerator total of every cell, then the denominator total of every cell.
  // The denominator totals are the same in both updates: `denominators`
  // passes them on once they are known.
  void cell_totals(const std::vector<double>& numerator, const double* denominators, double* target,
                   std::vector<double>& totals) const;
  // The detailed trace's lines of every cell update, cell by cell.
  void trace_cells(const std::vector<double>& numerator, const std::vector<double>& totals,
                   const double* target);

  double* table_out_ = nullptr;  // where the passes store rows: a.table or none
  const Observer& observer_;
  TableState table_ = TableState::None;
  Model pass_model_;  // the parameters of a likelihood pass on the densities

  // Per-subject results, one row per subject.
  std::vector<double> diagonal_entry_;      // N x K
  std::vector<double> numerator_;           // N x cells: mean numerators
  std::vector<double> denominator_;         // N x cells: mean denominators
  std::vector<double> variance_numerator_;  // N x cells
  // The numerator and denominator totals of every cell.
  std::vector<double> mean_totals_, variance_totals_;
  std::vector<double> diagonal_totals_;  // K: the sums of the diagonal entries
  double table_total_ = 0.0;             // the sum of the whole table
  double weight_sum_ = 0.0;              // the sum of the new weights
};

class ExpectationFirstSteps : public StepsOnEngine {
 public:
  ExpectationFirstSteps(const Shape& shape, const Arrays& a, const Settings& settings,
                        steps::Trace& trace, const Observer& observer);

  void likelihood_pass();
  void expectation();
  void maximisation() { maximise(true); }
  void finish() { write_table(host_table_ahead_); }

 private:
  bool first_pass_ = true;
  // The parameters of the table that the last closing likelihood pass made,
  // and whether it has made one since the last expectation step.
  Model next_model_;
  bool next_table_made_ = false;
  // The host's table holds that next table, not the current one.
  bool host_table_ahead_ = false;
};

class MaximisationFirstSteps : public StepsOnEngine {
 public:
  MaximisationFirstSteps(const Shape& shape, const Arrays& a, const Settings& settings,
                         steps::Trace& trace, const Observer& observer);

  void likelihood_pass();
  void expectation();
  void maximisation() {
    maximise(sums_known_);
    sums_known_ = false;
  }
  void finish() { write_table(false); }

 private:
  // The likelihoods of table_model_, from the last posterior pass, and
  // whether they are still to be taken over.
  std::vector<double> next_lik_, next_log_lik_;
  bool next_lik_known_ = false;
  // The last posterior pass took the maximisation sums of the current table
  // (every iteration but the first, which starts from the caller's table).
  bool sums_known_ = false;
};

}  // namespace exlatent::exact
