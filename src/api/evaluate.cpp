// posterior() and evaluate(): one pass of the options' numerics over the
// subjects at fixed parameters, no step of a fit.
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "api/checks.hpp"
#include "api/implementation.hpp"
#include "api/memory_plan.hpp"
#include "numerics/contract.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

namespace {

Evaluation run_evaluation(const Observations& data, const Params& params,
                          const EvaluationOptions& o, bool with_rows) {
  const detail::ProblemSize size = detail::check_evaluation_inputs(data, params, o, with_rows);
  const detail::MemoryPlan plan = detail::plan_evaluation_memory(size, o, with_rows);
  const numerics::Problem problem{data.values.data(), size, size.constrained,
                                  o.sign_codes ? o.sign_codes->data() : nullptr};
  try {
    Evaluation r = detail::engine_refusals([&] {
      return detail::implementation(o.numerics).evaluate(problem, params, o, with_rows, plan.threads);
    });
    r.threads = plan.threads;
    r.threads_note = plan.note;
    return r;
  } catch (const std::bad_alloc&) {
    const std::string patterns = size.n_pattern != 0 ? std::to_string(size.n_pattern) + " patterns"
                                                     : std::to_string(size.n_dim) + " dimensions";
    ResourceShortfall facts;
    facts.resource = Resource::Memory;
    facts.job = "evaluation";
    facts.threads = plan.threads;
    facts.statement = "not enough memory to evaluate " + std::to_string(size.n_subj) + " subjects x " + patterns;
    throw ResourceError(facts.statement, facts);
  }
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
