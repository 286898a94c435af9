// posterior() and evaluate(): one pass of an engine over the subjects at
// fixed parameters, no step of a fit.
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "api/checks.hpp"
#include "api/engine_arrays.hpp"
#include "api/factorised_run.hpp"
#include "api/memory_plan.hpp"
#include "api/summaries.hpp"
#include "api/thread_count.hpp"
#include "exact/engine.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

namespace {

Evaluation run_evaluation(const Observations& data, const Params& params,
                          const EvaluationOptions& o, bool with_rows) {
  const detail::ProblemSize size = detail::check_evaluation_inputs(data, params, o, with_rows);
  const detail::MemoryPlan plan = detail::plan_evaluation_memory(size, o, with_rows);
  if (o.numerics == Numerics::Factorised) {
    try {
      Evaluation r = detail::engine_refusals([&] {
        return detail::factorised_evaluation(size, data, params, o, with_rows, plan.threads);
      });
      r.threads = plan.threads;
      r.threads_note = plan.note;
      return r;
    } catch (const std::bad_alloc&) {
      throw ResourceError("not enough memory to evaluate " + std::to_string(size.n_subj) + " subjects x " +
                          std::to_string(size.n_dim) + " dimensions");
    }
  }
  Params p = params;  // the engine's arrays are writable; these are only read
  Evaluation r;
  r.threads = plan.threads;
  r.threads_note = plan.note;
  if (with_rows && o.keep_posterior) r.posterior.resize(size.table_entries());
  exact::Arrays a = detail::engine_arrays(data, p);
  a.table = r.posterior.empty() ? nullptr : r.posterior.data();
  r.subject_likelihood.resize(size.n_subj);
  std::vector<double> log_lik(size.n_subj);
  detail::SummaryBuilder summaries(size.n_subj, size.n_class, size.n_dim);
  exact::RowVisitor visit;
  if (with_rows)
    visit = [&](std::size_t s, std::span<const double> row) { summaries.add_row(s, row.data()); };
  try {
    exact::evaluate(size, a, size.constrained, plan.threads,
                     r.subject_likelihood.data(), log_lik.data(), visit);
  } catch (const std::bad_alloc&) {
    throw ResourceError("not enough memory to evaluate " + std::to_string(size.n_subj) +
                        " subjects x " + std::to_string(size.n_pattern) + " patterns");
  }
  for (std::size_t s = 0; s < size.n_subj; ++s) r.loglik = r.loglik + log_lik[s];
  for (std::size_t s = 0; s < size.n_subj; ++s) {
    const double lik = r.subject_likelihood[s];
    if (std::isfinite(lik) && lik > 0) continue;
    r.breakdown = Breakdown{s, 0,
                            "the likelihood of subject " + std::to_string(s + 1) + " is " +
                                detail::format_real(lik) + " under these parameters"};
    r.posterior.clear();
    return r;
  }
  if (with_rows) r.subjects = summaries.take();
  return r;
}

}  // namespace

Evaluation evaluate(const Observations& data, const Params& params,
                    const EvaluationOptions& options) {
  return run_evaluation(data, params, options, false);
}

Evaluation posterior(const Observations& data, const Params& params,
                     const EvaluationOptions& options) {
  return run_evaluation(data, params, options, true);
}

}  // namespace exlatent
