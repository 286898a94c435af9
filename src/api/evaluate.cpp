// posterior() and evaluate(): one pass of the options' numerics over the
// subjects at fixed parameters, no step of a fit.
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "api/checks.hpp"
#include "api/implementation.hpp"
#include "api/memory_plan.hpp"
#include "numerics/contract.hpp"
#include "runtime/pool.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

namespace {

// Blocks of subjects between two calls of EvaluationOptions::progress.
constexpr std::size_t kBlocksPerRound = 256;

Evaluation run_evaluation(const Observations& data, const Params& params,
                          const EvaluationOptions& o, bool with_rows) {
  const detail::ProblemSize size = detail::check_evaluation_inputs(data, params, o, with_rows);
  const detail::MemoryPlan plan = detail::plan_evaluation_memory(size, o, with_rows);
  const numerics::Problem problem{data.values.data(), size, size.constrained,
                                  o.sign_codes ? o.sign_codes->data() : nullptr};
  // The caller's progress callback, on this thread between rounds of blocks.
  std::size_t rounds = 0;
  std::optional<runtime::Checkpoint> checkpoint;
  if (o.progress)
    checkpoint.emplace(kBlocksPerRound, [&] { o.progress(EvaluationProgress{++rounds}); });
  try {
    Evaluation r = detail::engine_refusals([&] {
      return detail::implementation(o.numerics).evaluate(problem, params, o, with_rows, plan.threads);
    });
    r.threads = plan.threads;
    r.threads_note = plan.note;
    return r;
  } catch (const std::system_error& e) {
    // A worker thread that cannot start (a process limit), as for a fit.
    ResourceShortfall facts;
    facts.resource = Resource::Threads;
    facts.needed = plan.threads;
    facts.threads = plan.threads;
    facts.job = "evaluation";
    facts.field = "threads";
    facts.cause = e.code().message();
    facts.statement =
        "cannot start " + std::to_string(plan.threads) + " worker threads for the evaluation: " + facts.cause;
    throw ResourceError(facts.statement + "; ask for fewer threads", facts);
  } catch (const std::bad_alloc&) {
    detail::throw_out_of_memory(size, "evaluation", plan.threads, "not enough memory to evaluate");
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
