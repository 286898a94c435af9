// The steps of a fit on the engine. Each step of the sequence is computed by
// one or two passes over the subjects; whatever the literal composition sums
// over subjects is added here, afterwards, in subject order.
#include "engine/engine.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "driver/sequence.hpp"
#include "engine/model.hpp"
#include "engine/passes.hpp"

namespace exlatent::engine {

namespace {

class EngineSteps {
 public:
  EngineSteps(const Shape& shape, const Arrays& a, const Settings& settings, driver::Trace& trace,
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
        denominator_(shape.n_cells() * shape.n_subj) {
    if (settings.order == Order::MaximisationFirst) {
      if (a.table != nullptr) table_ = TableState::Stored;
      else if (a.start_table != nullptr) table_ = TableState::Start;
    }
    if (settings.order == Order::MaximisationFirst) {
      next_lik_.resize(shape.n_subj);
      next_log_lik_.resize(shape.n_subj);
    }
    table_model_.reserve(shape);
    pass_model_.reserve(shape);
    next_model_.reserve(shape);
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
      if (a_.table != nullptr) table_overwritten_ = true;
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
    table_ = a_.table != nullptr ? TableState::Stored : TableState::Recipe;
  }

  void maximisation() {
    if (!sums_ready_) {
      PassPlan plan = rows_of_table();
      add_maximisation_sums(plan);
      passes_.run(plan);
    }
    sums_ready_ = false;
    weight_update();
    delta_update();
    cell_update(false);
    PassPlan plan = rows_of_table();
    plan.variance_mu = a_.mu;
    plan.variance_numerator = numerator_.data();
    passes_.run(plan);
    cell_update(true);
  }

  // After the last step: the host's table holds the last iteration's table.
  void finish() {
    if (!table_overwritten_) return;
    PassPlan plan = posterior_plan(table_model_, table_lik_.data());
    passes_.run(plan);
    table_overwritten_ = false;
  }

  void sign_step() {
    for (std::size_t i = 0; i < shape_.n_cells(); ++i) {
      const int code = a_.sign_code[i];
      if (code == -1 && a_.mu[i] > 0) a_.mu[i] = 0;
      if (code == 0) {
        a_.mu[i] = 0;
        a_.sigma2[i] = 1.0;
      }
      if (code == 1 && a_.mu[i] < 0) a_.mu[i] = 0;
    }
  }

  void final_report() {
    for (std::size_t k = 0; k < shape_.n_class; ++k)
      trace_.weight(static_cast<int>(k), a_.pi_diag[k]);
    trace_.delta(*a_.delta);
    for (std::size_t i = 0; i < shape_.n_cells(); ++i)
      trace_.cell_report(static_cast<int>(i), a_.mu[i], a_.sigma2[i]);
  }

  // Every row of the final table, in subject order.
  void visit_rows(const RowVisitor& visit) {
    PassPlan plan = rows_of_table();
    std::vector<double> row(shape_.n_pattern);
    plan.consume = [&](std::size_t first, std::size_t valid, const double* lanes) {
      for (std::size_t l = 0; l < valid; ++l) {
        for (std::size_t m = 0; m < shape_.n_pattern; ++m) row[m] = lanes[m * kLanes + l];
        visit(first + l, row);
      }
    };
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
    plan.table_out = a_.table;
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
  // table sum T as one running sum in storage order.
  void add_maximisation_sums(PassPlan& plan) {
    plan.diagonal_entry = diagonal_entry_.data();
    plan.mean_numerator = numerator_.data();
    plan.mean_denominator = denominator_.data();
    table_total_ = 0;
    plan.consume = [this](std::size_t, std::size_t valid, const double* row) {
      double total = table_total_;
      for (std::size_t l = 0; l < valid; ++l)
        for (std::size_t m = 0; m < shape_.n_pattern; ++m) total = total + row[m * kLanes + l];
      table_total_ = total;
    };
  }

  void weight_update() {
    const std::size_t N = shape_.n_subj;
    for (std::size_t k = 0; k < shape_.n_class; ++k) {
      double diagonal = 0;
      for (std::size_t s = 0; s < N; ++s) diagonal = diagonal + diagonal_entry_[k * N + s];
      a_.pi_diag[k] = diagonal / table_total_;
      trace_.weight(static_cast<int>(k), a_.pi_diag[k]);
    }
    double sum = 0;
    for (std::size_t k = 0; k < shape_.n_class; ++k) sum = sum + a_.pi_diag[k];
    weight_sum_ = sum;
    if (settings_.constrained) trace_.weight_total(sum);
  }

  void delta_update() {
    *a_.delta = (1 - weight_sum_) / static_cast<double>(shape_.n_pattern - shape_.n_class);
    if (settings_.constrained) trace_.delta(*a_.delta);
  }

  // Sums each cell's per-subject numerators and denominators in subject
  // order into the new mean (or variance), writing T7 and T8 on the way.
  void cell_update(bool variance) {
    const std::size_t N = shape_.n_subj;
    double* target = variance ? a_.sigma2 : a_.mu;
    for (std::size_t c = 0; c < shape_.n_cells(); ++c) {
      const int j = static_cast<int>(c / shape_.n_class) + 1;
      const int k = static_cast<int>(c % shape_.n_class);
      const double* num = numerator_.data() + c * N;
      const double* den = denominator_.data() + c * N;
      double num_total = 0, den_total = 0;
      for (std::size_t s = 0; s < N; ++s) {
        num_total = num_total + num[s];
        den_total = den_total + den[s];
        if (!settings_.constrained) trace_.subject_cell(j, k, static_cast<int>(s + 1), num[s], den[s]);
      }
      target[c] = num_total / den_total;
      if (!settings_.constrained) trace_.cell(j, k, num_total, den_total, target[c]);
    }
  }

  Shape shape_;
  Arrays a_;
  Settings settings_;
  driver::Trace& trace_;
  const Observer& observer_;
  Passes passes_;

  std::vector<double> lik_, log_lik_;  // the most recent likelihood pass
  TableState table_ = TableState::None;
  Model table_model_;                  // the parameters of the current table
  std::vector<double> table_lik_;      // the likelihoods its correction divided by
  Model pass_model_;                   // the parameters of a likelihood pass
  int passes_run_ = 0;                 // likelihood passes so far
  // Expectation first: the parameters of the table that the last closing
  // likelihood pass made. Maximisation first: the likelihoods of
  // table_model_, from the posterior pass. next_ready_ says they are there.
  Model next_model_;
  std::vector<double> next_lik_, next_log_lik_;
  bool next_ready_ = false;
  bool sums_ready_ = false;            // the maximisation sums of the current table
  bool table_overwritten_ = false;     // the host's table holds a later table

  std::vector<double> diagonal_entry_;  // K x N
  std::vector<double> numerator_;       // cells x N: mean, then variance numerators
  std::vector<double> denominator_;     // cells x N
  double table_total_ = 0.0;            // T
  double weight_sum_ = 0.0;             // S
};

}  // namespace

Outcome fit(const Shape& shape, const Arrays& a, const Settings& settings, driver::Trace& trace,
            const Observer& observer, const RowVisitor& visit_rows) {
  if (settings.order == Order::MaximisationFirst && a.table == nullptr && a.start_table == nullptr)
    throw std::invalid_argument("the maximisation-first order needs a starting table");
  EngineSteps steps(shape, a, settings, trace, observer);
  const driver::Controls controls{settings.constrained, settings.max_iter, settings.tol};
  const driver::Outcome o =
      driver::run_sequence(steps, settings.order, controls, &steps.loglik, trace);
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

}  // namespace exlatent::engine
