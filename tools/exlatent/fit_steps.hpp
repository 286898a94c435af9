// The steps of `exlatent fit`, one job each: read the files, plan the fit
// (everything decided before it runs), fit, and write every output at once.
// run_fit is their sequence; exlatent-mpi repeats some of them on each rank.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <exlatent/exlatent.hpp>

#include "commands.hpp"
#include "fit_report.hpp"
#include "output_set.hpp"
#include "table.hpp"

namespace exlatent::cli {

// Read: what the files give the fit.
struct FitInputs {
  Table table;
  std::string data_name;  // the data as messages name it
  std::optional<Params> start_file;
  Observations data() const { return Observations{table.values, table.n_subjects, table.n_dims}; }
};
FitInputs read_inputs(const FitSettings& s);

// Whether the process runs under an address-space limit (RLIMIT_AS), where
// threads beyond those the memory plan counts take room it grants the fit.
bool address_space_limited();

// Progress lines go to a terminal, or anywhere with --progress; never with --quiet.
bool shows_progress(const FitSettings& s);

// Plan: everything the command line alone decides, before any file is read
// (UsageError), then K, the sign codes, the API's options, the threads and
// memory, and the starting values.
void check_command_line(const FitSettings& s);
// --fdr and --replicated measure against a null class.
void check_answers(const FitSettings& s, const std::optional<std::vector<int>>& class_signs, const Table& table);
// The sign codes of the fit: --signs, or the default of K.
std::optional<std::vector<int>> class_sign_codes(const SignsChoice& signs, std::size_t n_classes);
// The starting file's parameters, checked against the data, K and the sign
// codes, in the file's own terms.
Params checked_start(Params p, const std::string& path, const Table& table, std::size_t K, bool constrained,
                     bool factorised);

struct FitPlan {
  std::size_t K = 3;
  std::optional<std::vector<int>> class_signs;
  FitOptions options;
  ThreadPlan threads;
  Params start;  // with the background weights of --start, which serve a product fit only
  std::vector<double> start_table;  // the posteriors the maximisation-first order starts from
  std::optional<StartChoice> start_choice;  // how the default start was chosen (none with --start)
};
FitPlan plan_run(const FitSettings& s, FitInputs& in);

// Fit: the API's refusals and a breakdown told in the command's terms.
[[noreturn]] void report_breakdown(const Breakdown& b, const Table& table, const std::string& data_name,
                                   const FitSettings& s);
[[noreturn]] void report_resource(const ResourceError& e, const std::string& data_name, const FitSettings& s);

struct FitOutcome {
  FitResult result;
  // With --background both: each prior's BIC, uniform first.
  std::vector<std::pair<std::string, double>> bics;
};

// Write: every output, opened before the fit so that a path that cannot be
// written fails at once rather than after a long fit, and written after it
// as one set.
struct OpenOutputs {
  OutputSet set;
  std::vector<std::pair<const ResultFile*, std::FILE*>> results;
  std::FILE* plot = nullptr;
};
void open_outputs(const FitSettings& s, FitOptions& options, OpenOutputs& out);
void write_outputs(const FitSettings& s, const FitInputs& in, const FitPlan& plan, const FitOutcome& outcome,
                   OpenOutputs& out, std::vector<FitReport::ModelRow> models = {});

}  // namespace exlatent::cli
