#include "exact/numerics.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "exact/engine.hpp"
#include "exact/passes.hpp"
#include "model/likelihood.hpp"
#include "numerics/summaries.hpp"
#include "numerics/words.hpp"

namespace exlatent::exact {

namespace {

using numerics::Controls;
using numerics::Monitor;
using numerics::Problem;

Arrays arrays_of(const Problem& problem, Params& p) {
  Arrays a;
  a.x = problem.x;
  a.pi_diag = p.pi_diag.data();
  a.delta = &p.delta;
  a.mu = p.mu.data();
  a.sigma2 = p.sigma2.data();
  a.sign_code = problem.sign_code;
  return a;
}

// The likelihood of one subject, for the message of a breakdown: the same
// arithmetic as the likelihood pass, over that subject's row alone.
double subject_likelihood(const steps::Shape& shape, const double* x_row, const Params& p) {
  const model::ModelView m{static_cast<int>(shape.n_class), static_cast<int>(shape.n_dim), x_row,
                           p.mu.data(), p.sigma2.data()};
  std::vector<int> pattern(shape.n_dim, 0);
  const double diagonal = model::diagonal_part(m, 1, p.pi_diag.data(), p.delta);
  return model::subject_likelihood(diagonal, p.delta, model::pattern_sum(m, 1, 1, pattern.data()));
}

// The automatic thread count's ceilings: at most kThreadCap threads, since
// the table sum T is a chain of dependent additions that no thread can share
// and one thread spends a sixth to a quarter of an iteration on it
// (BM_TableSum against BM_Fit in bench/), so some seven workers beside the
// caller, which adds T alone, bring an iteration down to about T
// (engine_threads in bench/README.md) and every further thread only adds
// hand-overs; and at least kSubjectsPerThread subjects per thread, so that a
// thread's share of a pass outweighs waking it. Short rows need no rule of
// their own: at N = 10^5 even K^J = 8 runs 1.5x faster on 4 threads than on
// one (bench/README.md).
constexpr unsigned kThreadCap = 8;
constexpr std::size_t kSubjectsPerThread = 64;

class ExactNumerics final : public numerics::Numerics {
 public:
  numerics::Capabilities capabilities() const override {
    numerics::Capabilities c;
    c.name = "exact numerics";
    c.enumerates_patterns = true;
    c.trace = true;
    c.start_table = true;
    return c;
  }

  unsigned useful_threads(std::size_t n_subjects) const override {
    return static_cast<unsigned>(std::min<std::size_t>(kThreadCap, std::max<std::size_t>(1, n_subjects / kSubjectsPerThread)));
  }

  numerics::Outcome fit(const Problem& problem, Params& p, const Controls& c,
                        Monitor& monitor) const override {
    const steps::Shape& shape = problem.shape;
    p.nondiagonal_mass.reset();  // exact numerics work with delta alone
    Arrays a = arrays_of(problem, p);
    a.table = c.table;
    if (c.table == nullptr) a.start_table = c.start_table;
    Settings settings;
    settings.order = c.order;
    settings.constrained = problem.constrained;
    settings.max_iter = c.max_iter;
    settings.tol = c.tol;
    settings.threads = c.threads;
    settings.cpus = c.cpus;
    // The rows are visited after the last pass: a stopped fit makes no summaries.
    numerics::SummaryBuilder summaries(c.summaries ? shape.n_subj : 0, shape.n_class, shape.n_dim, shape.n_pattern);
    bool stopped = false;
    const Observer observer = [&](const PassReport& report) {
      numerics::Pass pass;
      pass.iteration = report.iteration;
      pass.loglik = report.loglik;
      pass.params = &p;
      if (report.first_bad_subject != kNoSubject) {
        const std::size_t s = report.first_bad_subject;
        const double lik = subject_likelihood(shape, problem.x + s * shape.n_dim, p);
        pass.bad_subject = s;
        pass.subject_fault = "the likelihood of subject " + std::to_string(s + 1) + " is " + numerics::format_real(lik);
        if (lik == 0.0) pass.advice = " (every pattern density underflows; factorised numerics avoid this)";
      }
      if (!monitor.on_pass(pass)) stopped = true;
      return !stopped;
    };
    RowVisitor visitor;
    if (c.summaries)
      visitor = [&](std::size_t s, std::span<const double> row) {
        if (!stopped) summaries.add_row(s, row.data());
      };
    steps::Trace discard(nullptr);
    steps::Trace& trace = c.trace != nullptr ? *c.trace : discard;
    const steps::Outcome o = exact::fit(shape, a, settings, trace, observer, visitor);
    numerics::Outcome out;
    out.loglik = o.loglik;
    out.iterations = o.iterations;
    out.converged = o.converged == 1;
    out.stopped = o.stopped;
    out.has_table = o.has_table;
    if (c.summaries && o.has_table && !o.stopped) out.subjects = summaries.take();
    // The literal steps' last pattern recursion leaves K - 1 in every entry.
    if (c.pattern != nullptr) std::fill(c.pattern, c.pattern + shape.n_dim, static_cast<int>(shape.n_class) - 1);
    return out;
  }

  Evaluation evaluate(const Problem& problem, const Params& params, const EvaluationOptions& o,
                      bool with_rows, unsigned threads) const override {
    const steps::Shape& shape = problem.shape;
    Params p = params;  // the engine's arrays are writable; these are only read
    Evaluation r;
    if (with_rows && o.keep_posterior) r.posterior.resize(shape.table_entries());
    Arrays a = arrays_of(problem, p);
    a.table = r.posterior.empty() ? nullptr : r.posterior.data();
    r.subject_likelihood.resize(shape.n_subj);
    std::vector<double> log_lik(shape.n_subj);
    numerics::SummaryBuilder summaries(shape.n_subj, shape.n_class, shape.n_dim, shape.n_pattern);
    RowVisitor visit;
    if (with_rows) visit = [&](std::size_t s, std::span<const double> row) { summaries.add_row(s, row.data()); };
    exact::evaluate(shape, a, problem.constrained, threads, r.subject_likelihood.data(), log_lik.data(), visit);
    for (std::size_t s = 0; s < shape.n_subj; ++s) r.loglik = r.loglik + log_lik[s];
    if ((r.breakdown = numerics::unusable_likelihood(r.subject_likelihood))) {
      r.posterior.clear();
      return r;
    }
    if (with_rows && o.keep_summaries) r.subjects = summaries.take();
    return r;
  }

  // The calling thread's block scratch and the row it computes blocks into.
  static double caller_bytes(const steps::Shape& shape) {
    return worker_scratch_bytes(shape) + static_cast<double>(shape.n_pattern) * sizeof(double) * kLanes;
  }

  // Without an iteration an expectation-first fit makes no table.
  bool makes_table(Order order, int max_iter) const override {
    return max_iter > 0 || order == Order::MaximisationFirst;
  }

  numerics::MemoryTerms fit_memory(const steps::Shape& shape, Order order) const override {
    // The engine's own account, and the summaries (best pattern and its
    // posterior, the diagonal posteriors) made of the rows.
    const double N = static_cast<double>(shape.n_subj), K = static_cast<double>(shape.n_class);
    const double summaries = N * (2.0 + K) * sizeof(double);
    return {fixed_bytes(shape, order, false) + summaries, worker_bytes(shape),
            static_cast<double>(shape.n_pattern) * sizeof(double), caller_bytes(shape)};
  }

  numerics::MemoryTerms evaluation_memory(const steps::Shape& shape, bool with_rows) const override {
    const double N = static_cast<double>(shape.n_subj), K = static_cast<double>(shape.n_class);
    const double row = static_cast<double>(shape.n_pattern) * sizeof(double);
    // The likelihoods and their logs; the summaries and the row rows are visited in.
    double fixed = N * 2.0 * sizeof(double) + caller_bytes(shape);
    if (with_rows) fixed += N * (2.0 + K) * sizeof(double) + row;
    return {fixed, worker_bytes(shape), row, caller_bytes(shape)};
  }
};

}  // namespace

const numerics::Numerics& numerics() {
  static const ExactNumerics instance;
  return instance;
}

}  // namespace exlatent::exact
