/*
 * Adapts the reference steps to the numerics contract: a Call turns a problem and its parameters
 * into the pointer arguments the steps expect, a Scratch supplies their working arrays, and
 * results come back through those pointers. A fit hands the steps to run_sequence, with an
 * observer that passes likelihoods on to the monitor. An evaluation runs one likelihood pass and,
 * if rows are wanted and the likelihoods are usable, one expectation. Working state lives in
 * locals of the call, so the shared instance holds none.
 */
#include "reference/numerics.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "numerics/summaries.hpp"
#include "numerics/words.hpp"
#include "reference/reference_steps.hpp"
#include "reference/scratch.hpp"
#include "steps/sequence.hpp"

namespace exlatent::reference {

namespace {

// The seventeen arguments of a driver call over the contract's problem and
// parameters, and the counts as the building blocks take them.
struct Call {
  // args stores addresses of this object's own counts, loglik and converged flag, so a Call must
  // stay where it was built while args is in use; a copy's args would still point into the first
  // object.
  Call(const numerics::Problem& problem, Params& p, int max_iter_, double tol_, double* table_, int* pattern_)
      : n_subj(static_cast<int>(problem.shape.n_subj)),
        n_class(static_cast<int>(problem.shape.n_class)),
        n_dim(static_cast<int>(problem.shape.n_dim)),
        constrain(problem.constrained ? 1 : 0),
        max_iter(max_iter_),
        tol(tol_),
        own_pattern(pattern_ == nullptr ? static_cast<std::size_t>(n_dim) : 0),
        args{&n_subj,       &n_class, &n_dim,         &start_level,   pattern_ ? pattern_ : own_pattern.data(),
             table_,        p.pi_diag.data(), &p.delta, problem.x,   p.mu.data(),
             p.sigma2.data(), &loglik, &tol,          &constrain,     problem.sign_code,
             &max_iter,     &converged},
        shape{n_subj, n_class, n_dim, static_cast<int>(problem.shape.n_pattern), problem.constrained} {}

  // Members are initialised in declaration order: n_dim must come before own_pattern, which it
  // sizes, and own_pattern before args, which takes its data pointer.
  int n_subj, n_class, n_dim, start_level = 1, constrain, max_iter, converged = 0;
  double tol, loglik = 0.0;
  std::vector<int> own_pattern;
  FitArgs args;
  FitShape shape;
};

// The first subject whose likelihood is not positive and finite, as the
// last likelihood pass left them.
void look_for_bad_subject(const Scratch& scratch, int n_subj, numerics::Pass& pass) {
  for (int s = 0; s < n_subj; ++s) {
    const double lik = scratch.lik_by_subj[s];
    // NaN, infinities, zero and negative values fail this test; of these only zero draws the
    // underflow advice.
    if (std::isfinite(lik) && lik > 0) continue;
    pass.bad_subject = static_cast<std::size_t>(s);
    pass.subject_fault = "the likelihood of subject " + std::to_string(s + 1) + " is " + numerics::format_real(lik);
    if (lik == 0.0) pass.advice = " (every pattern density underflows; factorised numerics avoid this)";
    return;
  }
}

SubjectSummaries summaries_of(const steps::Shape& shape, const double* table,
                              numerics::SummaryBuilder&& summaries) {
  for (std::size_t s = 0; s < shape.n_subj; ++s) summaries.add_row(s, table + s * shape.n_pattern);
  return summaries.take();
}

class ReferenceNumerics final : public numerics::Numerics {
 public:
  // The drivers' own steps: what the exact engine takes, on one thread.
  numerics::Capabilities capabilities() const override {
    numerics::Capabilities c;
    c.name = "the reference steps";
    c.enumerates_patterns = true;
    c.trace = true;
    c.start_table = true;
    return c;
  }

  unsigned useful_threads(std::size_t) const override { return 1; }

  numerics::Outcome fit(const numerics::Problem& problem, Params& p, const numerics::Controls& c,
                        numerics::Monitor& monitor) const override {
    const steps::Shape& shape = problem.shape;
    p.nondiagonal_mass.reset();  // the building blocks work with delta
    std::vector<double> own;
    double* table = c.table;
    // A caller's table is used as it stands and start_table is not read; otherwise the own table
    // starts as zeros or as a copy of start_table.
    if (table == nullptr) {
      own.resize(shape.table_entries());
      if (c.start_table != nullptr) std::copy(c.start_table, c.start_table + own.size(), own.begin());
      table = own.data();
    }
    Call call(problem, p, c.max_iter, c.tol, table, c.pattern);
    // Taken before anything is written, as the scratch is.
    numerics::SummaryBuilder summaries(c.summaries ? shape.n_subj : 0, shape.n_class, shape.n_dim, shape.n_pattern);
    Scratch scratch(call.n_subj, call.n_dim);
    if (!scratch.complete()) throw std::bad_alloc();
    steps::Trace discard(nullptr);
    steps::Trace& trace = c.trace != nullptr ? *c.trace : discard;
    // Captures by reference, so call.loglik and the scratch likelihoods are read afresh at each
    // pass, after the steps have written them.
    const PassObserver observer = [&](int iteration) {
      numerics::Pass pass;
      pass.iteration = iteration;
      pass.loglik = call.loglik;
      pass.params = &p;
      look_for_bad_subject(scratch, call.n_subj, pass);
      return monitor.on_pass(pass);
    };
    ReferenceSteps steps(call.args, call.shape, scratch, trace, &observer);
    const steps::Controls controls{problem.constrained, c.max_iter, c.tol};
    const steps::SequenceEnd end = steps::run_sequence(steps, c.order, controls, &call.loglik, trace);
    numerics::Outcome out;
    out.loglik = call.loglik;
    out.iterations = end.iterations;
    out.converged = end.converged == 1;
    out.stopped = end.stopped;
    // Zero iterations in an expectation-first fit compute no posteriors; a maximisation-first fit
    // has its starting table even then.
    out.has_table = end.iterations > 0 || c.order == Order::MaximisationFirst;
    // The builder has no subject slots unless summaries were requested, so rows may go in only
    // under that condition.
    if (c.summaries && out.has_table && !out.stopped) out.subjects = summaries_of(shape, table, std::move(summaries));
    return out;
  }

  // One likelihood pass at the parameters and, with rows, the expectation
  // step of the problem's mode after it (the table of a one-iteration fit).
  Evaluation evaluate(const numerics::Problem& problem, const Params& params, const EvaluationOptions& o,
                      bool with_rows, unsigned) const override {
    const steps::Shape& shape = problem.shape;
    // The steps take mutable pointers, so they work on a copy and the caller's parameters stay
    // untouched.
    Params p = params;
    std::vector<double> table(with_rows ? shape.table_entries() : 0);
    // Without rows the table is empty, which the likelihood pass allows because it does not use
    // ez.
    Call call(problem, p, 0, 0.0, table.data(), nullptr);
    Scratch scratch(call.n_subj, call.n_dim);
    if (!scratch.complete()) throw std::bad_alloc();
    steps::Trace discard(nullptr);
    ReferenceSteps steps(call.args, call.shape, scratch, discard);
    steps.likelihood_pass();
    Evaluation r;
    r.loglik = call.loglik;
    r.subject_likelihood.assign(scratch.lik_by_subj, scratch.lik_by_subj + call.n_subj);
    // A breakdown returns with loglik and the likelihoods filled in but no rows, since the
    // unconstrained expectation would divide by these likelihoods.
    if ((r.breakdown = numerics::unusable_likelihood(r.subject_likelihood))) return r;
    if (!with_rows) return r;
    steps.expectation();
    if (o.keep_summaries)
      r.subjects = summaries_of(shape, table.data(),
                                numerics::SummaryBuilder(shape.n_subj, shape.n_class, shape.n_dim, shape.n_pattern));
    if (o.keep_posterior) r.posterior = std::move(table);
    return r;
  }

  bool makes_table(Order order, int max_iter) const override {
    return max_iter > 0 || order == Order::MaximisationFirst;
  }

  // The driver's scratch arrays and a table of its own; one thread.
  numerics::MemoryTerms fit_memory(const steps::Shape& shape, Order) const override {
    const double N = static_cast<double>(shape.n_subj), J = static_cast<double>(shape.n_dim);
    const double table = static_cast<double>(shape.table_entries()) * sizeof(double);
    // Five double arrays per subject, two int arrays per dimension, and the table. With 8-byte
    // doubles and 4-byte ints, 100 subjects, 3 dimensions and 8 patterns need 4000 + 24 + 6400 =
    // 10424 bytes.
    return {5.0 * N * sizeof(double) + 2.0 * J * sizeof(int) + table, 0.0, 0.0};
  }
  numerics::MemoryTerms evaluation_memory(const steps::Shape& shape, bool) const override {
    return fit_memory(shape, Order::ExpectationFirst);
  }
};

}  // namespace

const numerics::Numerics& numerics() {
  static const ReferenceNumerics instance;
  return instance;
}

}  // namespace exlatent::reference
