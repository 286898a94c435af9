// exlatent fit: read the table and the start, plan the fit, run it through
// the C++ API, then write every output at once (fit_read, fit_plan,
// fit_write; the options are declared in fit_options). Here: the fit itself,
// with the API's refusals told in the command's terms, and the sequence.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fit_steps.hpp"
#include "output_set.hpp"

namespace exlatent::cli {

[[noreturn]] void report_breakdown(const Breakdown& b, const Table& table, const std::string& data_name,
                                   const FitSettings& s) {
  const std::string where = b.iteration == 0 ? "the starting pass" : "iteration " + std::to_string(b.iteration);
  if (b.subject && s.numerics == Numerics::Factorised)
    throw DataError(data_name + ": numerical breakdown in " + where + ": the likelihood or the posteriors of " +
                    table.subject_name(*b.subject) +
                    " are not finite; a class may have collapsed onto it: try other starting values (--start, "
                    "--starts) or fewer classes");
  if (b.subject)
    throw DataError(data_name + ": numerical breakdown in " + where + ": the likelihood of " +
                    table.subject_name(*b.subject) +
                    " is 0 or not finite with exact numerics; rerun with --numerics factorised");
  throw DataError(data_name + ": numerical breakdown in " + where + ": " + b.what +
                  "; a class has collapsed onto too few subjects: try other starting values (--start, --starts) or "
                  "fewer classes");
}

// The API's advice names its own options; the command says which of the
// options it was given make the fit hold the whole posterior table.
[[noreturn]] void report_resource(const ResourceError& e, const std::string& data_name, const FitSettings& s) {
  std::vector<std::string> holders;
  if (s.posterior) holders.push_back("--posterior");
  if (s.order == Order::MaximisationFirst && s.numerics == Numerics::Exact) holders.push_back("--order m");
  throw DataError(data_name + ": " + resource_message(e, holders));
}

namespace {

// fit(), with its refusals and a breakdown told in the command's terms.
FitResult checked_fit(const Observations& data, const Params& start, const FitOptions& options, const Table& table,
                      const std::string& data_name, const FitSettings& s) {
  FitResult r;
  try {
    r = fit(data, start, options);
  } catch (const ResourceError& e) {
    // A trace that could not be written is the trace's failure, not the data's.
    if (e.resource() == Resource::TraceWrite)
      throw DataError((standard_stream(s.trace) ? std::string("standard output") : s.trace) + ": cannot write: " +
                      e.facts().cause);
    report_resource(e, data_name, s);
  }
  if (r.ending == Ending::NumericalBreakdown) report_breakdown(*r.breakdown, table, data_name, s);
  return r;
}

// The progress line on standard error, for a person watching a terminal.
class ProgressLine {
 public:
  void operator()(const Progress& p) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    char change[64] = "";
    if (p.iteration > 0) std::snprintf(change, sizeof change, "  change %.3g", p.loglik - last_);
    std::fprintf(stderr, "%siteration %d  log-likelihood %.6f%s  %.1f s\n",
                 p.start > 0 ? ("start " + std::to_string(p.start) + "  ").c_str() : "", p.iteration, p.loglik,
                 change, elapsed);
    last_ = p.loglik;
  }

 private:
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
  double last_ = 0.0;
};

FitOutcome run_fits(const FitSettings& s, const FitInputs& in, const FitPlan& plan) {
  FitOptions options = plan.options;
  if (shows_progress(s)) options.progress = ProgressLine();
  options.background = s.background;
  Params start = plan.start;
  if (s.background == Background::Uniform) start.background_weights.clear();
  FitOutcome outcome;
  outcome.result = checked_fit(in.data(), start, options, in.table, in.data_name, s);
  for (const FitResult::BackgroundFit& b : outcome.result.backgrounds)
    outcome.bics.emplace_back(word_of(b.background), b.bic);
  // The fit says again only what it chose differently from the plan (the
  // memory it finds left moves by a few pages between the two).
  if (outcome.result.threads != plan.threads.threads && !outcome.result.threads_note.empty())
    std::fprintf(stderr, "exlatent: %s\n", outcome.result.threads_note.c_str());
  return outcome;
}

// --classes A:B: a fit for every K, each from its default start, and the
// one with the lowest BIC or ICL kept.
int run_classes(const FitSettings& s, FitInputs& in) {
  OpenOutputs out;
  FitOptions no_trace;
  open_outputs(s, no_trace, out);
  std::vector<FitReport::ModelRow> rows;
  std::optional<FitPlan> best_plan;
  std::optional<FitOutcome> best;
  for (int K = *s.classes; K <= *s.classes_to; ++K) {
    FitSettings one = s;
    one.classes = K;
    one.classes_to.reset();
    FitPlan plan = plan_run(one, in);
    FitOutcome outcome = run_fits(one, in, plan);
    const FitResult& r = outcome.result;
    rows.push_back(model_row(in.data(), r, std::max(1u, r.threads - 1)));
    if (select_model(rows, s.select) == rows.size() - 1) {
      best_plan = std::move(plan);
      best = std::move(outcome);
    }
  }
  FitSettings chosen = s;
  chosen.classes = int(best_plan->K);
  check_answers(chosen, best_plan->class_signs, in.table);
  write_outputs(chosen, in, *best_plan, *best, out, std::move(rows));
  return 0;
}

}  // namespace

int run_fit(const FitSettings& s) {
  check_command_line(s);
  // What a run stopped while it replaced the outputs left is finished first.
  recover_directory(s.out, result_file_names());
  recover_streams({s.trace, s.plot});
  FitInputs in = read_inputs(s);
  if (s.classes_to) return run_classes(s, in);
  FitPlan plan = plan_run(s, in);
  check_answers(s, plan.class_signs, in.table);
  OpenOutputs out;
  open_outputs(s, plan.options, out);
  const FitOutcome outcome = run_fits(s, in, plan);
  write_outputs(s, in, plan, outcome, out);
  return 0;
}

// The pieces of run_fit that a fit shared among processes repeats on each.
void check_fit_command_line(const FitSettings& s) { check_command_line(s); }
std::optional<std::vector<int>> fit_class_signs(const SignsChoice& signs, std::size_t n_classes) {
  return class_sign_codes(signs, n_classes);
}
Params checked_start_file(Params p, const std::string& path, const Table& table, std::size_t n_classes,
                          bool constrained) {
  return checked_start(std::move(p), path, table, n_classes, constrained, true);
}
void check_fit_answers(const FitSettings& s, const std::optional<std::vector<int>>& class_signs, const Table& table) {
  check_answers(s, class_signs, table);
}

}  // namespace exlatent::cli
