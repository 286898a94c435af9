// fit(): the entry checks, one run per start, and the result with its
// summaries. Exact mode runs on the engine (threads, a kept or streamed
// table, 64-bit sizes); factorised mode on the factorised engine.
#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>

#include "api/checks.hpp"
#include "api/cpu_budget.hpp"
#include "api/engine_arrays.hpp"
#include "api/fit_monitor.hpp"
#include "api/memory_plan.hpp"
#include "api/run.hpp"
#include "api/factorised_run.hpp"
#include "api/starts.hpp"
#include "api/summaries.hpp"
#include "api/thread_count.hpp"
#include "engine/engine.hpp"
#include "exlatent/exlatent.hpp"
#include "model/likelihood.hpp"
#include "steps/trace.hpp"

namespace exlatent {

namespace {

using detail::ProblemSize;
using detail::Run;


// The likelihood of one subject, for the message of a breakdown: the same
// arithmetic as the likelihood pass, over that subject's row alone.
double subject_likelihood(const ProblemSize& size, const double* x_row, const Params& p) {
  const model::ModelView m{static_cast<int>(size.n_class), static_cast<int>(size.n_dim), x_row,
                           p.mu.data(), p.sigma2.data()};
  std::vector<int> pattern(size.n_dim, 0);
  const double diagonal = model::diagonal_part(m, 1, p.pi_diag.data(), p.delta);
  return model::subject_likelihood(diagonal, p.delta, model::pattern_sum(m, 1, 1, pattern.data()));
}

Run run_on_engine(const ProblemSize& size, const Observations& data, const Params& start,
                         const FitOptions& o, unsigned threads, int start_index,
                         std::optional<detail::FitMonitor>& monitor, detail::SummaryBuilder& summaries) {
  Run r;
  r.params = start;
  Params& p = r.params;
  // Without an iteration an expectation-first fit makes no table.
  const bool keep = o.keep_posterior && (o.max_iter > 0 || o.order == Order::MaximisationFirst);
  if (keep) {
    if (o.order == Order::MaximisationFirst)
      r.table.assign(o.start_posterior.begin(), o.start_posterior.end());
    else
      r.table.resize(size.table_entries());
  }
  engine::Arrays a = detail::engine_arrays(data, p);
  a.sign_code = o.sign_codes ? o.sign_codes->data() : nullptr;
  a.table = keep ? r.table.data() : nullptr;
  if (o.order == Order::MaximisationFirst && !keep)
    a.start_table = o.start_posterior.data();
  engine::Settings settings;
  settings.order = o.order;
  settings.constrained = size.constrained;
  settings.max_iter = o.max_iter;
  settings.tol = o.tol;
  settings.threads = threads;
  settings.cpus = cpu_budget::available_cpus();

  monitor.emplace(a, size.n_class, size.n_cells(), size.constrained, start_index, o.progress);
  detail::FitMonitor& watch = *monitor;
  const engine::Observer observer = [&](const engine::PassReport& report) {
    if (report.first_bad_subject == engine::kNoSubject)
      return watch.on_pass(report.iteration, report.loglik, std::nullopt, 0.0);
    const std::size_t s = report.first_bad_subject;
    const double lik = subject_likelihood(size, data.values.data() + s * size.n_dim, p);
    return watch.on_pass(report.iteration, report.loglik, s, lik);
  };
  const engine::RowVisitor visitor = [&](std::size_t s, std::span<const double> row) {
    if (!watch.breakdown()) summaries.add_row(s, row.data());
  };
  steps::Trace trace(o.trace);
  r.outcome = engine::fit(size, a, settings, trace, observer, visitor);
  detail::finish_trace(trace);
  return r;
}

// One start: a whole fit from `start`, everything but the model counts.
FitResult run_start(const ProblemSize& size, const Observations& data, const Params& start,
                    const FitOptions& o, unsigned threads, int start_index) {
  if (o.numerics == Numerics::Factorised)
    return detail::run_factorised_start(size, data, start, o, threads, start_index);
  std::optional<detail::FitMonitor> monitor;
  detail::SummaryBuilder summaries(size.n_subj, size.n_class, size.n_dim);
  Run run = run_on_engine(size, data, start, o, threads, start_index, monitor, summaries);
  FitResult r;
  r.loglik_history = monitor->history();
  if (monitor->breakdown()) {
    r.breakdown = monitor->breakdown();
    r.ending = Ending::NumericalBreakdown;
    r.params = monitor->last_sound();
    const int at = r.breakdown->iteration;
    r.iterations = at > 0 ? at - 1 : 0;
    r.loglik = at > 0 ? monitor->last_sound_loglik() : r.loglik_history[0];
    r.params.nondiagonal_mass = r.params.mass();
    return r;
  }
  r.params = std::move(run.params);
  r.params.nondiagonal_mass = r.params.mass();
  r.loglik = run.outcome.loglik;
  r.iterations = run.outcome.iterations;
  r.converged = run.outcome.converged == 1;
  r.ending = r.converged ? Ending::Converged : Ending::IterationCap;
  if (run.outcome.has_table) {
    r.subjects = summaries.take();
    r.posterior = std::move(run.table);
  }
  return r;
}

bool better(const FitResult& candidate, const FitResult& best) {
  if (candidate.ending == Ending::NumericalBreakdown) return false;
  if (best.ending == Ending::NumericalBreakdown) return true;
  return candidate.loglik > best.loglik;
}

}  // namespace

FitResult fit(const Observations& data, const Params& start, const FitOptions& options) {
  const ProblemSize size = detail::check_fit_inputs(data, start, options);
  // The whole peak, before anything of it is taken.
  const detail::MemoryPlan plan = detail::plan_fit_memory(size, options);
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
    const std::string patterns = size.n_pattern != 0 ? std::to_string(size.n_pattern) + " patterns"
                                                     : std::to_string(size.n_dim) + " dimensions";
    throw ResourceError("not enough memory for a fit of " + std::to_string(size.n_subj) +
                        " subjects x " + patterns + " with " + std::to_string(plan.threads) +
                        " worker threads");
  } catch (const std::system_error& e) {
    // std::thread reports a thread it cannot start (no memory for its stack,
    // a process limit) this way; for the host it is the machine's limit.
    throw ResourceError("cannot start " + std::to_string(plan.threads) +
                        " worker threads for the fit: " + e.code().message() +
                        "; ask for fewer threads");
  }
  best.starts = std::move(reports);
  best.threads = plan.threads;
  best.threads_note = plan.note;
  best.n_free_parameters =
      free_parameter_count(size.n_class, size.n_dim, options.sign_codes, options.background);
  const double n_free = static_cast<double>(best.n_free_parameters);
  const std::size_t n_subjects = options.reduction ? options.reduction->total_subjects() : size.n_subj;
  best.bic = -2.0 * best.loglik + n_free * std::log(static_cast<double>(n_subjects));
  best.aic = -2.0 * best.loglik + 2.0 * n_free;
  return best;
}

}  // namespace exlatent
