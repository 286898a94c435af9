// fit(): the entry checks, one run per start on the implementation of the
// options' numerics, and the result with its summaries.
#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <utility>

#include "api/checks.hpp"
#include "api/fit_monitor.hpp"
#include "api/implementation.hpp"
#include "api/memory_plan.hpp"
#include "api/model_rules.hpp"
#include "api/run.hpp"
#include "api/starts.hpp"
#include "exlatent/exlatent.hpp"
#include "numerics/contract.hpp"
#include "runtime/cpu_budget.hpp"
#include "steps/trace.hpp"

namespace exlatent {

namespace {

using detail::ProblemSize;

// One start: a whole fit from `start`, everything but the model counts, on
// the implementation of the options' numerics.
FitResult run_start(const ProblemSize& size, const Observations& data, const Params& start,
                    const FitOptions& o, unsigned threads, int start_index) {
  const numerics::Numerics& numerics = detail::implementation(o.numerics);
  const numerics::Problem problem{data.values.data(), size, size.constrained,
                                  o.sign_codes ? o.sign_codes->data() : nullptr};
  numerics::Controls c;
  c.order = o.order;
  c.max_iter = o.max_iter;
  c.tol = o.tol;
  c.threads = threads;
  c.cpus = runtime::cpu_budget::available_cpus();
  c.fit_background = o.background == Background::Product;
  c.reduction = o.reduction;
  c.empirical_null = o.null == NullModel::Empirical;
  c.summaries = o.keep_summaries;
  const bool keep = o.keep_posterior && numerics.makes_table(o.order, o.max_iter);
  std::vector<double> table;
  if (keep) {
    if (!o.start_posterior.empty()) table.assign(o.start_posterior.begin(), o.start_posterior.end());
    else table.resize(size.table_entries());
    c.table = table.data();
  }
  if (!o.start_posterior.empty()) c.start_table = o.start_posterior.data();
  steps::Trace trace(o.trace);
  c.trace = &trace;

  Params p = start;
  detail::FitMonitor monitor(start, size.constrained, start_index, o.progress);
  numerics::Outcome out = detail::engine_refusals([&] { return numerics.fit(problem, p, c, monitor); });
  detail::finish_trace(trace);

  FitResult r;
  r.loglik_history = monitor.history();
  if (monitor.breakdown()) {
    r.breakdown = monitor.breakdown();
    r.ending = Ending::NumericalBreakdown;
    r.params = monitor.last_sound();
    const int at = r.breakdown->iteration;
    r.iterations = at > 0 ? at - 1 : 0;
    r.loglik = at > 0 ? monitor.last_sound_loglik() : r.loglik_history[0];
    r.params.nondiagonal_mass = r.params.mass();
    return r;
  }
  r.params = std::move(p);
  r.params.nondiagonal_mass = r.params.mass();
  r.loglik = out.loglik;
  r.iterations = out.iterations;
  r.converged = out.converged;
  r.ending = r.converged ? Ending::Converged : Ending::IterationCap;
  r.subjects = std::move(out.subjects);
  if (out.has_table) r.posterior = std::move(table);
  return r;
}

bool better(const FitResult& candidate, const FitResult& best) {
  if (candidate.ending == Ending::NumericalBreakdown) return false;
  if (best.ending == Ending::NumericalBreakdown) return true;
  return candidate.loglik > best.loglik;
}

// Background::Both: a fit under each prior, the lower BIC kept.
FitResult fit_both_backgrounds(const Observations& data, const Params& start, const FitOptions& options) {
  if (const numerics::Capabilities can = detail::implementation(options.numerics).capabilities();
      !can.product_background)
    throw InvalidInput(std::string("trying both backgrounds needs factorised numerics: ") + can.name +
                           " have the exchangeable prior only",
                       detail::field_place("background", "numerics"));
  FitOptions uniform = options;
  uniform.background = Background::Uniform;
  Params uniform_start = start;
  uniform_start.background_weights.clear();  // they serve the product fit only
  FitOptions product = options;
  product.background = Background::Product;
  // Both sets of inputs are checked before either fit runs (the model's
  // rules, the same for both, by the first fit before it runs).
  detail::check_fit_inputs(data, uniform_start, uniform);
  detail::check_fit_inputs(data, start, product);
  FitResult under_uniform = fit(data, uniform_start, uniform);
  FitResult under_product = fit(data, start, product);
  std::vector<FitResult::BackgroundFit> both;
  for (const FitResult* r : {&under_uniform, &under_product})
    both.push_back({r->background, r->loglik, r->bic, r->iterations, r->ending});
  const bool product_broke = under_product.ending == Ending::NumericalBreakdown;
  const bool uniform_broke = under_uniform.ending == Ending::NumericalBreakdown;
  const bool keep_product = !product_broke && (uniform_broke || under_product.bic < under_uniform.bic);
  FitResult kept = std::move(keep_product ? under_product : under_uniform);
  kept.backgrounds = std::move(both);
  return kept;
}

}  // namespace

FitResult fit(const Observations& data, const Params& start, const FitOptions& options) {
  if (options.background == Background::Both) return fit_both_backgrounds(data, start, options);
  const ProblemSize size = detail::check_fit_inputs(data, start, options);
  // The whole peak, before anything of it is taken.
  const detail::MemoryPlan plan = detail::plan_fit_memory(size, options);
  // The model's own rules, once the fit is known to have room to run.
  detail::check_prior_mass(start, size.n_dim, options.numerics);
  detail::check_column_spread(data);
  FitResult best;
  std::vector<StartReport> reports;
  try {
    for (int i = 0; i < options.starts; ++i) {
      Params from = i == 0 ? start : detail::perturbed_start(start, options.sign_codes, options.seed, i);
      FitResult r = run_start(size, data, from, options, plan.threads, i);
      reports.push_back({std::move(from), r.loglik, r.iterations, r.ending, r.breakdown});
      if (i == 0 || better(r, best)) best = std::move(r);
    }
  } catch (const std::bad_alloc&) {
    detail::throw_out_of_memory(size, "fit", plan.threads, "not enough memory for a fit of",
                                " with " + std::to_string(plan.threads) + " worker threads");
  } catch (const std::system_error& e) {
    // std::thread reports a thread it cannot start (no memory for its stack,
    // a process limit) this way; for the host it is the machine's limit.
    ResourceShortfall facts;
    facts.resource = Resource::Threads;
    facts.needed = plan.threads;
    facts.threads = plan.threads;
    facts.job = "fit";
    facts.field = "threads";
    facts.cause = e.code().message();
    facts.statement = "cannot start " + std::to_string(plan.threads) + " worker threads for the fit: " + facts.cause;
    throw ResourceError(facts.statement + "; ask for fewer threads", facts);
  }
  best.starts = std::move(reports);
  best.threads = plan.threads;
  best.threads_note = plan.note;
  best.background = options.background;
  best.n_free_parameters =
      free_parameter_count(size.n_class, size.n_dim, options.sign_codes, options.background, options.null);
  const double n_free = static_cast<double>(best.n_free_parameters);
  const std::size_t n_subjects = options.reduction ? options.reduction->total_subjects() : size.n_subj;
  best.bic = -2.0 * best.loglik + n_free * std::log(static_cast<double>(n_subjects));
  best.aic = -2.0 * best.loglik + 2.0 * n_free;
  return best;
}

}  // namespace exlatent
