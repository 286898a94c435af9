// exlatent fit, writing: every output opened before the fit, and written
// after it as one set, with the summary on standard output.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fit_steps.hpp"
#include "plot.hpp"

namespace exlatent::cli {

void open_outputs(const FitSettings& s, FitOptions& options, OpenOutputs& out) {
  prepare_directory(s.out, result_file_names());
  if (!s.trace.empty()) options.trace = out.set.open_stream(s.trace);
  for (const ResultFile& f : result_files) {
    if (f.made(s))
      out.results.emplace_back(&f, out.set.open_member(s.out, f.name));
    else
      out.set.retire_member(s.out, f.name);  // an earlier run's file would not belong to these results
  }
  if (!s.plot.empty()) out.plot = out.set.open_stream(s.plot);
}

void write_outputs(const FitSettings& s, const FitInputs& in, const FitPlan& plan, const FitOutcome& outcome,
                   OpenOutputs& out, std::vector<FitReport::ModelRow> models) {
  std::vector<std::string> names;
  try {
    names = class_names(outcome.result.params, plan.class_signs, s.class_names);
  } catch (const InvalidInput& e) {
    throw UsageError(std::string("--class-names: ") + e.what());
  }
  FitReport report{s, in.table, outcome.result, in.data_name, plan.K, plan.class_signs, outcome.bics,
                   std::move(names)};
  if (s.fdr) report.fdr_level = *s.fdr;
  // On the threads the fit started (the plan chose them), as the concordance.
  report.icl = outcome.result.bic + 2 * classification_entropy(in.data(), outcome.result.params,
                                                               std::max(1u, outcome.result.threads - 1));
  report.null = plan.options.null;
  report.start_choice = plan.start_choice;
  report.streamed_subjects = !plan.options.keep_summaries;
  // Streamed, subjects.tsv is written first: its summaries and the rest of
  // the report (the concordance's per-subject arrays) are not held at once.
  const auto streamed_first = [&](const ResultFile* file) {
    return report.streamed_subjects && file->write == write_subjects_tsv;
  };
  for (const auto& [file, stream] : out.results)
    if (streamed_first(file)) file->write(stream, report);
  if (has_null_class(plan.class_signs))
    report.null_fits = null_fit(in.data(), outcome.result.params, *plan.class_signs, s.threads);
  report.models = std::move(models);
  if (has_null_class(plan.class_signs)) {
    ConcordanceOptions co;
    co.sign_codes = *plan.class_signs;
    co.replication = s.replicated.has_value();
    // No more threads than the fit started (its count less the calling
    // thread; the concordance's calling thread only waits), which the memory
    // plan chose: their stacks and allocator arenas are there to be taken over.
    co.threads = std::max(1u, outcome.result.threads - 1);
    report.concordance = concordance(in.data(), outcome.result.params, co);
  }
  for (const auto& [file, stream] : out.results)
    if (!streamed_first(file)) file->write(stream, report);
  if (out.plot) write_plot(out.plot, report);
  out.set.commit();

  const bool summary = !s.quiet && !standard_stream(s.trace) && !standard_stream(s.plot);
  if (!summary) return;
  write_summary(stdout, report);
  std::string written;
  for (const auto& [file, stream] : out.results) written += std::string(written.empty() ? "" : ", ") + file->name;
  std::printf("\nwrote %s: %s%s%s\n", s.out.c_str(), written.c_str(), s.plot.empty() ? "" : "; picture ",
              s.plot.c_str());
  check_standard_output();
}

}  // namespace exlatent::cli
