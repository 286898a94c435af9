// exlatent fit: read the table and the start, run the fit through the C++
// API, then write every output at once.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "output_set.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "fit_report.hpp"
#include "input.hpp"
#include "params_file.hpp"
#include "plot.hpp"
#include "table.hpp"

namespace exlatent::cli {
namespace {

constexpr int default_classes = 3;

// A number in messages: six significant digits, exponent form when large.
std::string short_number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// The sign codes of the fit: --signs, or the default of K.
std::optional<std::vector<int>> class_sign_codes(const SignsChoice& signs, std::size_t n_classes) {
  switch (signs.kind) {
    case SignsChoice::Kind::Default:
      return default_class_signs(n_classes);
    case SignsChoice::Kind::None:
      return std::nullopt;
    case SignsChoice::Kind::Codes:
      break;
  }
  if (signs.codes.size() != n_classes)
    throw UsageError("--signs: " + std::to_string(signs.codes.size()) + " codes for " + std::to_string(n_classes) +
                     " classes; give one code per class");
  return signs.codes;
}

// Reading's progress on standard error, once a second: bytes and rows.
class ReadingLine {
 public:
  ReadingLine(std::string name, std::uint64_t expected) : name_(std::move(name)), expected_(expected) {}
  void operator()(std::uint64_t bytes, std::size_t rows) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ += std::chrono::seconds(1);
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    char share[32] = "";
    if (expected_ > 0 && bytes <= expected_)
      std::snprintf(share, sizeof share, " (%.0f%%)", 100.0 * double(bytes) / double(expected_));
    std::fprintf(stderr, "reading %s: %.1f MB%s, %zu rows, %.1f s\n", name_.c_str(), double(bytes) / 1e6, share,
                 rows, elapsed);
  }

 private:
  std::string name_;
  std::uint64_t expected_;
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_ = begin_ + std::chrono::seconds(1);
};

// The table as it streams in: memory for the table, never for the file.
// Missing cells are read as such where the numerics take them.
Table load_table(const std::string& path, const ReadOptions& read, bool missing_allowed, bool progress) {
  const std::string name = display_name(path);
  Input input(path);
  LineReader lines(input.reader());
  ReadHooks hooks;
  hooks.expected_bytes = input.expected_bytes();
  if (progress) hooks.progress = ReadingLine(name, input.expected_bytes());
  try {
    return parse_table(lines, read, missing_allowed, hooks);
  } catch (const TableError& e) {
    std::string where = name;
    if (e.line > 0) where += ":" + std::to_string(e.line);
    if (e.line > 0 && e.column > 0) where += ":" + std::to_string(e.column);
    throw DataError(where + ": " + e.what());
  }
}

// How far the prior mass of starting values may be from 1: the drivers keep
// it at 1 to rounding.
constexpr double prior_mass_tolerance = 1e-9;

// The starting file's parameters, checked against the data, K and the sign
// codes, in the file's own terms.
Params checked_start(Params p, const std::string& path, const Table& table, std::size_t K, bool constrained,
                     bool factorised) {
  const std::string name = display_name(path);
  if (p.n_classes() != K)
    throw DataError(name + ": has " + std::to_string(p.n_classes()) + " classes, the fit has " + std::to_string(K));
  if (n_dims_of(p) != table.n_dims)
    throw DataError(name + ": has " + std::to_string(n_dims_of(p)) + " rows of means (dimensions), the data have " +
                    std::to_string(table.n_dims));
  // Exact numerics work with delta, as the file gives it.
  if (!factorised) p.nondiagonal_mass.reset();
  if (p.nondiagonal_mass) {
    // The mass is the weight a factorised fit works with; delta is derived
    // from it (and may have underflowed to 0 in the file).
    if (constrained && *p.nondiagonal_mass == 0)
      throw DataError(name + ": \"nondiagonal_mass\" = 0: with sign codes the fit divides by delta; give a "
                      "positive mass or --signs none");
    double mass = *p.nondiagonal_mass;
    for (double w : p.pi_diag) mass += w;
    if (!(std::fabs(mass - 1.0) <= prior_mass_tolerance))
      throw DataError(name + ": \"weights\" and \"nondiagonal_mass\" give a prior mass of " + short_number(mass) +
                      ", not 1");
    p.delta = delta_of_mass(*p.nondiagonal_mass, K, table.n_dims);
    return p;
  }
  if (constrained && p.delta == 0)
    throw DataError(name + ": \"delta\" = 0: with sign codes the fit divides by delta; give a positive delta or "
                    "--signs none");
  // The diagonal weights and delta on each of the K^J - K other patterns.
  const double others = std::pow(double(K), double(table.n_dims)) - double(K);
  double mass = p.delta == 0 ? 0.0 : others * p.delta;
  for (double w : p.pi_diag) mass += w;
  if (!(std::fabs(mass - 1.0) <= prior_mass_tolerance))
    throw DataError(name + ": \"weights\" and \"delta\" give a prior mass of " + short_number(mass) +
                    " (the weights plus " + short_number(others) + " x delta), not 1");
  return p;
}

// A column whose values are too far apart for their variance in double
// precision leaves every fit without a finite variance to start from.
void check_column_spread(const Table& t, const std::string& data_name) {
  const std::size_t n = t.n_subjects, J = t.n_dims;
  // Row by row, every column's sums at once: one pass over the table in its
  // own order each, every column's sum in the order of its subjects.
  std::vector<double> sum(J, 0.0), largest(J, 0.0), observed(J, 0.0), squares(J, 0.0);
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) {  // not a missing cell
        sum[j] += x;
        observed[j] += 1;
        largest[j] = std::max(largest[j], std::fabs(x));
      }
  std::vector<double> mean(J);
  for (std::size_t j = 0; j < J; ++j) {
    if (observed[j] == 0)
      throw DataError(data_name + ": column " + quote_cell(t.dim_names[j]) + " is missing for every subject");
    mean[j] = sum[j] / observed[j];
  }
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) squares[j] += (x - mean[j]) * (x - mean[j]);
  for (std::size_t j = 0; j < J; ++j)
    if (!std::isfinite(mean[j]) || !std::isfinite(squares[j] / observed[j]))
      throw DataError(data_name + ": column " + quote_cell(t.dim_names[j]) + ": values up to " +
                      short_number(largest[j]) +
                      " in magnitude are too far apart for their variance to be a double; rescale the column");
}

// Per-dimension codes from the per-class ones.
std::optional<std::vector<int>> cell_codes(const std::optional<std::vector<int>>& class_signs, std::size_t n_dims) {
  if (!class_signs) return std::nullopt;
  std::vector<int> codes;
  for (std::size_t j = 0; j < n_dims; ++j) codes.insert(codes.end(), class_signs->begin(), class_signs->end());
  return codes;
}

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
  std::string what = e.what();
  // The API's advice on a kept table follows the limit; the command's options
  // take its place.
  const std::string table_facts = " for the posterior table, more than the ";
  std::size_t advice = what.find(table_facts);
  if (advice != std::string::npos) advice = what.find("; ", advice);
  if (advice != std::string::npos) {
    what.erase(advice);
    std::vector<std::string> holders;
    if (s.posterior) holders.push_back("--posterior");
    if (s.order == Order::MaximisationFirst && s.numerics == Numerics::Exact) holders.push_back("--order m");
    for (std::size_t i = 0; i < holders.size(); ++i)
      what += (i == 0 ? "; the table is kept for " : i + 1 == holders.size() ? " and " : ", ") + holders[i];
    if (!holders.empty())
      what += std::string(holders.size() == 1 ? "; without it" : "; without them") + " the fit streams it";
  }
  for (const auto& [api, option] : {std::pair{"Numerics::Factorised", "--numerics factorised"},
                                    std::pair{"Numerics::Exact", "--numerics exact"}})
    for (std::size_t at; (at = what.find(api)) != std::string::npos;) what.replace(at, std::strlen(api), option);
  throw DataError(data_name + ": " + what);
}

// fit(), with its refusals and a breakdown told in the command's terms.
FitResult checked_fit(const Observations& data, const Params& start, const FitOptions& options, const Table& table,
                      const std::string& data_name, const FitSettings& s) {
  FitResult r;
  try {
    r = fit(data, start, options);
  } catch (const ResourceError& e) {
    // A trace that could not be written is the trace's failure, not the data's.
    const std::string trace_failure = "cannot write the trace: ";
    if (const std::string what = e.what(); what.rfind(trace_failure, 0) == 0)
      throw DataError((standard_stream(s.trace) ? std::string("standard output") : s.trace) +
                      ": cannot write: " + what.substr(trace_failure.size()));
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

// --trace and --plot may go anywhere but over each other or a result file.
void check_streams(const FitSettings& s) {
  const std::filesystem::path dir(s.out);
  for (const auto& [option, path] : {std::pair{"--trace", &s.trace}, std::pair{"--plot", &s.plot}}) {
    if (path->empty()) continue;
    for (const ResultFile& f : result_files)
      if (same_destination(*path, (dir / f.name).string()))
        throw UsageError(std::string(option) + ": " + *path + " is " + f.name + " of the output directory " +
                         s.out + "; give the " + (option == std::string("--plot") ? "picture" : "trace") +
                         " another name");
  }
  if (!s.trace.empty() && !s.plot.empty() && same_destination(s.trace, s.plot))
    throw UsageError("--trace and --plot: both name " + s.plot + "; give each its own file");
  std::vector<NamedPath> outputs = {{"--trace", s.trace}, {"--plot", s.plot}};
  for (const ResultFile& f : result_files) outputs.push_back({"--out", (dir / f.name).string()});
  refuse_outputs_over_inputs({{"the data", s.data}, {"--start", s.start}}, outputs);
}

// Progress lines go to a terminal, or anywhere with --progress; never with --quiet.
bool shows_progress(const FitSettings& s) { return !s.quiet && (s.progress || ::isatty(STDERR_FILENO)); }

// Everything the command line alone decides, before any file is read.
void check_command_line(const FitSettings& s) {
  if (s.classes && *s.classes < 2)
    throw UsageError("--classes: K must be at least 2, got " + std::to_string(*s.classes));
  if (s.classes_to) {
    if (*s.classes_to < *s.classes)
      throw UsageError("--classes: the range " + std::to_string(*s.classes) + ":" + std::to_string(*s.classes_to) +
                       " is empty; give A:B with A <= B");
    if (!s.start.empty()) throw UsageError("--classes A:B fits each K from its default start; --start gives one K");
    if (s.signs.kind == SignsChoice::Kind::Codes)
      throw UsageError("--classes A:B takes each K's default sign codes or --signs none, not one list of codes");
    if (!s.trace.empty()) throw UsageError("--classes A:B: --trace follows one fit; give one K");
    if (!s.class_names.empty()) throw UsageError("--classes A:B: --class-names names the classes of one K");
  }
  if (s.max_iter < 0) throw UsageError("--max-iter: must be 0 or more, got " + std::to_string(s.max_iter));
  if (!std::isfinite(s.tol) || s.tol < 0)
    throw UsageError("--tol: must be a finite number >= 0, got " + short_number(s.tol));
  if (s.starts < 1) throw UsageError("--starts: must be 1 or more, got " + std::to_string(s.starts));
  const bool exact = s.numerics == Numerics::Exact;
  if (s.starts > 1 && s.order == Order::MaximisationFirst && exact)
    throw UsageError("--starts: several starts need --order e");
  check_streams(s);
  if (!s.trace.empty() && !exact) throw UsageError("--trace needs --numerics exact");
  if (s.background != BackgroundChoice::Uniform && exact)
    throw UsageError(std::string("--background ") + word_of(s.background) + " needs --numerics factorised");
  if (s.fdr && !(*s.fdr > 0 && *s.fdr < 1))
    throw UsageError("--fdr: the level must be between 0 and 1, got " + short_number(*s.fdr));
  if (s.replicated && *s.replicated < 1)
    throw UsageError("--replicated: R must be 1 or more, got " + std::to_string(*s.replicated));
}

// --fdr and --replicated measure against a null class.
void check_answers(const FitSettings& s, const std::optional<std::vector<int>>& class_signs, const Table& table) {
  if ((s.fdr || s.replicated) && !has_null_class(class_signs))
    throw UsageError(std::string(s.fdr ? "--fdr" : "--replicated") + ": no class is coded 0 (signs " +
                     signs_text(class_signs) +
                     "), so there is no null to measure concordance against; give --signs with a 0, e.g. -1,0,1");
  if (s.replicated && std::size_t(*s.replicated) > table.n_dims)
    throw UsageError("--replicated: R = " + std::to_string(*s.replicated) + " is more than the " +
                     std::to_string(table.n_dims) + " dimensions");
}

// What the files give the fit.
struct FitInputs {
  Table table;
  std::string data_name;
  std::optional<Params> start_file;
  Observations data() const { return Observations{table.values, table.n_subjects, table.n_dims}; }
};

FitInputs read_inputs(const FitSettings& s) {
  FitInputs in;
  const bool missing_allowed = s.numerics == Numerics::Factorised && s.read.missing == MissingCells::Integrate;
  in.table = load_table(s.data, s.read, missing_allowed, shows_progress(s));
  in.data_name = display_name(s.data);
  for (const std::string& note : in.table.notes) std::fprintf(stderr, "exlatent: %s: %s\n", in.data_name.c_str(), note.c_str());
  if (!s.start.empty()) in.start_file = read_params_file(s.start);
  return in;
}

// Everything decided before the fit: K, the sign codes, the API's options,
// the threads and memory, the starting values.
struct FitPlan {
  std::size_t K = default_classes;
  std::optional<std::vector<int>> class_signs;
  FitOptions options;
  ThreadPlan threads;
  Params start;          // with the background weights of --start, for a product fit
  Params uniform_start;  // without them
  std::vector<double> start_table;  // the posteriors the maximisation-first order starts from
  std::optional<StartChoice> start_choice;  // how the default start was chosen (none with --start)
};

FitPlan plan_run(const FitSettings& s, FitInputs& in) {
  FitPlan plan;
  const Table& table = in.table;
  const Observations data = in.data();
  plan.K = s.classes ? std::size_t(*s.classes) : in.start_file ? in.start_file->n_classes() : default_classes;
  plan.class_signs = class_sign_codes(s.signs, plan.K);
  const std::optional<std::vector<int>> signs = cell_codes(plan.class_signs, table.n_dims);
  FitOptions& options = plan.options;
  options.order = s.order;
  options.max_iter = s.max_iter;
  options.tol = s.tol;
  options.sign_codes = signs;
  options.numerics = s.numerics;
  options.threads = s.threads;
  const bool can_fit_null = options.numerics == Numerics::Factorised && has_null_class(plan.class_signs);
  if (s.null == NullModel::Empirical && options.numerics != Numerics::Factorised)
    throw UsageError("--null empirical needs --numerics factorised: exact numerics fix the null at N(0, 1)");
  if (s.null == NullModel::Empirical && !can_fit_null)
    throw UsageError("--null empirical needs a class coded 0 (signs " + signs_text(plan.class_signs) + ")");
  options.null = s.null.value_or(can_fit_null ? NullModel::Empirical : NullModel::Theoretical);
  if (const unsigned cpus = exlatent::available_cpus(); s.threads > cpus)
    std::fprintf(stderr, "exlatent: %u threads requested, %u CPU%s available\n", s.threads, cpus,
                 cpus == 1 ? "" : "s");
  options.keep_posterior = s.posterior;
  options.starts = s.starts;
  options.seed = s.seed;
  const bool exact_m = options.order == Order::MaximisationFirst && options.numerics == Numerics::Exact;
  // The fit's whole peak against the memory it may take, before anything of
  // that size: the same plan as the fit's own, with the starting table that
  // the command holds for --order m.
  try {
    FitOptions planned = options;
    if (exact_m) planned.keep_posterior = true;
    // marginals.tsv is evaluated after the fit, beside its result: both are
    // planned now, on one thread count.
    plan.threads = s.marginals ? plan_fit_then_posterior(table.n_subjects, table.n_dims, plan.K, planned,
                                                         marginal_options())
                               : plan_fit(table.n_subjects, table.n_dims, plan.K, planned);
  } catch (const ResourceError& e) {
    report_resource(e, in.data_name, s);
  }
  if (s.marginals) options.threads = plan.threads.threads;
  if (!plan.threads.note.empty()) std::fprintf(stderr, "exlatent: %s\n", plan.threads.note.c_str());
  check_column_spread(table, in.data_name);
  if (in.start_file) {
    plan.start = checked_start(std::move(*in.start_file), s.start, table, plan.K, signs.has_value(),
                               options.numerics == Numerics::Factorised);
  } else {
    FitOptions screen = options;
    if (s.background == BackgroundChoice::Product) screen.background = Background::Product;
    plan.start_choice = choose_start(data, plan.K, screen);
    plan.start = plan.start_choice->start;
  }
  in.start_file.reset();
  // The background weights of a start serve a product fit only.
  plan.uniform_start = plan.start;
  plan.uniform_start.background_weights.clear();

  // The maximisation-first driver starts from a posterior table: that of the
  // starting parameters, as the expectation-first driver's first iteration
  // makes it, so both orders set out from the same values.
  if (exact_m) {
    EvaluationOptions first;
    first.numerics = Numerics::Exact;
    first.sign_codes = options.sign_codes;
    first.threads = options.threads;
    first.keep_posterior = true;
    Evaluation e;
    try {
      e = posterior(data, plan.start, first);
    } catch (const ResourceError& error) {
      report_resource(error, in.data_name, s);
    }
    if (e.breakdown) report_breakdown(*e.breakdown, table, in.data_name, s);
    plan.start_table = std::move(e.posterior);
    options.start_posterior = plan.start_table;
  }
  return plan;
}

// Every output, opened before the fit so that a path that cannot be written
// fails at once rather than after a long fit.
struct OpenOutputs {
  OutputSet set;
  std::vector<std::pair<const ResultFile*, std::FILE*>> results;
  std::FILE* plot = nullptr;
};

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

// The fit, or with --background both a fit under each prior and the better
// BIC kept.
struct FitOutcome {
  FitResult result;
  std::vector<std::pair<std::string, double>> bics;
};

FitOutcome run_fits(const FitSettings& s, const FitInputs& in, const FitPlan& plan) {
  const Observations data = in.data();
  FitOptions options = plan.options;
  if (shows_progress(s)) options.progress = ProgressLine();
  FitOutcome outcome;
  FitResult& result = outcome.result;
  if (s.background != BackgroundChoice::Product)
    result = checked_fit(data, plan.uniform_start, options, in.table, in.data_name, s);
  if (s.background != BackgroundChoice::Uniform) {
    FitOptions product = options;
    product.background = Background::Product;
    FitResult r = checked_fit(data, plan.start, product, in.table, in.data_name, s);
    if (s.background == BackgroundChoice::Both) {
      outcome.bics = {{"uniform", result.bic}, {"product", r.bic}};
      if (r.bic < result.bic) result = std::move(r);
    } else {
      result = std::move(r);
    }
  }
  // The fit says again only what it chose differently from the plan (the
  // memory it finds left moves by a few pages between the two).
  if (result.threads != plan.threads.threads && !result.threads_note.empty())
    std::fprintf(stderr, "exlatent: %s\n", result.threads_note.c_str());
  return outcome;
}

void write_outputs(const FitSettings& s, const FitInputs& in, const FitPlan& plan, const FitOutcome& outcome,
                   OpenOutputs& out, std::vector<FitReport::ModelRow> models = {}) {
  std::vector<std::string> names;
  try {
    names = class_names(outcome.result.params, plan.class_signs, s.class_names);
  } catch (const InvalidInput& e) {
    throw UsageError(std::string("--class-names: ") + e.what());
  }
  FitReport report{s, in.table, outcome.result, in.data_name, plan.K, plan.class_signs, outcome.bics,
                   std::move(names)};
  if (s.fdr) report.fdr_level = *s.fdr;
  report.icl = outcome.result.bic + 2 * classification_entropy(in.data(), outcome.result.params);
  report.null = plan.options.null;
  report.start_choice = plan.start_choice;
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
  for (const auto& [file, stream] : out.results) file->write(stream, report);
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

// --classes A:B: a fit for every K, each from its default start, and the
// one with the lowest BIC or ICL kept.
int run_classes(const FitSettings& s, FitInputs& in) {
  OpenOutputs out;
  FitOptions no_trace;
  open_outputs(s, no_trace, out);
  std::vector<FitReport::ModelRow> rows;
  std::optional<FitPlan> best_plan;
  std::optional<FitOutcome> best;
  double best_score = 0;
  for (int K = *s.classes; K <= *s.classes_to; ++K) {
    FitSettings one = s;
    one.classes = K;
    one.classes_to.reset();
    FitPlan plan = plan_run(one, in);
    FitOutcome outcome = run_fits(one, in, plan);
    const FitResult& r = outcome.result;
    const double icl = r.bic + 2 * classification_entropy(in.data(), r.params);
    rows.push_back({std::size_t(K), r.loglik, r.n_free_parameters, r.bic, icl, r.aic, r.iterations, r.ending});
    const double score = s.select == Selection::Bic ? r.bic : icl;
    if (!best || score < best_score) {
      best_score = score;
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

namespace {

// An option whose words are one of the tables in commands.hpp, parsed into
// its enum (or an optional one) as the command line is read: the word
// becomes the enum's value in CLI11's transform, and nothing later reads the
// text.
template <class Target, class Enum, std::size_t N>
CLI::Option* add_choice(CLI::App& app, const std::string& name, Target& target,
                        const std::array<std::pair<const char*, Enum>, N>& words, const std::string& help,
                        const char* default_text = nullptr) {
  std::string accepted;
  for (const auto& entry : words) accepted += std::string(accepted.empty() ? "{" : ",") + entry.first;
  accepted += "}";
  std::string fallback;
  if constexpr (std::is_same_v<Target, Enum>) fallback = default_text ? default_text : word_of(words, target);
  else fallback = default_text;
  const auto to_value = [&words, accepted](std::string& text) -> std::string {
    for (const auto& [word, value] : words)
      if (text == word) {
        text = std::to_string(static_cast<int>(value));
        return "";
      }
    return text + " not in " + accepted;
  };
  return app
      .add_option_function<Enum>(
          name, [&target](const Enum& value) { target = value; }, help + " (default " + fallback + ")")
      ->transform(CLI::Validator(to_value, accepted), "word")
      ->type_name("TEXT");
}

// --classes: K, or A:B.
void parse_classes(const std::string& text, FitSettings& s) {
  const auto number = [&](const std::string& part) {
    std::size_t used = 0;
    int v = 0;
    try {
      v = std::stoi(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != part.size())
      throw CLI::ValidationError("--classes", quote_cell(text) + " is not a number of classes or a range A:B");
    return v;
  };
  const std::size_t colon = text.find(':');
  s.classes = number(text.substr(0, colon));
  if (colon == std::string::npos) return;
  s.classes_to = number(text.substr(colon + 1));
}

// --signs: "none", or one code per class, each -1, 0 or 1.
SignsChoice parse_signs(const std::string& text) {
  SignsChoice signs;
  if (text == "none") {
    signs.kind = SignsChoice::Kind::None;
    return signs;
  }
  signs.kind = SignsChoice::Kind::Codes;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string code = text.substr(start, end - start);
    if (code == "-1" || code == "0" || code == "1" || code == "+1")
      signs.codes.push_back(std::stoi(code));
    else
      throw CLI::ValidationError("--signs", quote_cell(code) +
                                                " is not a sign code (-1, 0 or 1, or 'none' for no constraints)");
    if (end == text.size()) break;
    start = end + 1;
  }
  return signs;
}

}  // namespace

// --columns, --exclude: names and 1-based ranges.
static std::vector<ColumnPick> column_picks(const std::string& option, const std::string& text) {
  try {
    return parse_column_picks(text);
  } catch (const std::invalid_argument& e) {
    throw CLI::ValidationError(option, std::string(e.what()) + " in " + quote_cell(text) +
                                           "; give header names or 1-based column numbers and ranges, as 2-5,7");
  }
}

static void add_reading_options(CLI::App& fit, ReadOptions& r) {
  const char* group = "Reading the table";
  add_choice(fit, "--sep", r.sep, separator_words,
             "what separates the cells; whitespace: runs of blanks (R's write.table default)",
             "found from the header")
      ->group(group);
  fit.add_option_function<std::string>(
         "--decimal", [&r](const std::string& mark) { r.decimal = mark[0]; },
         "the decimal mark: . or , (default ., and both with semicolons between cells)")
      ->check(CLI::IsMember({".", ","}))
      ->group(group);
  fit.add_flag_callback("--no-header", [&r] { r.header = false; },
                        "the first line is data; the dimensions are named d1 ... dJ")
      ->group(group);
  fit.add_option("--id-column", r.id_column,
                 "the column of subject identifiers, by header or 1-based number (default: the first column when its "
                 "header is empty or its first cell is not a number)")
      ->group(group);
  fit.add_option_function<std::string>(
         "--columns", [&r](const std::string& text) { r.columns = column_picks("--columns", text); },
         "the dimensions: header names or 1-based columns and ranges, comma-separated (2-5,7)")
      ->group(group);
  fit.add_option_function<std::string>(
         "--exclude", [&r](const std::string& text) { r.exclude = column_picks("--exclude", text); },
         "columns that are no dimensions, as --columns names them")
      ->group(group);
  add_choice(fit, "--missing", r.missing, missing_words,
             "empty, NA, NaN and . cells: integrated out of the subject's likelihood, or refused")
      ->group(group);
  fit.add_flag("--allow-duplicate-ids", r.allow_duplicate_ids,
               "keep subjects that share an identifier (noted on standard error) instead of refusing the table")
      ->group(group);
}

void add_fit_options(CLI::App& fit, FitSettings& s) {
  fit.add_option("DATA", s.data,
                 "table of observations (tab-, comma-, semicolon- or blank-separated, gzip allowed); - for standard "
                 "input")
      ->required();
  add_reading_options(fit, s.read);
  fit.add_option_function<std::string>(
      "--classes,-k", [&s](const std::string& text) { parse_classes(text, s); },
      "number of classes K (default 3, or that of --start), or a range A:B: a fit for every K from A to B, "
      "written to models.tsv, the best by --select kept");
  add_choice(fit, "--select", s.select, selection_words,
             "with --classes A:B, keep the fit with the lowest icl (BIC plus twice the classification entropy) or "
             "bic");
  fit.add_option_function<std::string>(
      "--signs", [&s](const std::string& text) { s.signs = parse_signs(text); },
      "sign code per class: -1 mean <= 0, 0 fixed at mean 0 and variance 1, 1 mean >= 0, "
      "'none' for no constraints (default for odd K: (K-1)/2 codes -1, one 0, (K-1)/2 codes 1, "
      "e.g. -1,0,1 at K = 3 and -1,-1,0,1,1 at K = 5; for even K none)");
  fit.add_option("--fdr", s.fdr,
                 "write concordant.tsv: the largest list of concordant subjects whose Bayesian FDR (the mean "
                 "of their local FDRs) is at most this level; also the level of replicated.tsv (default 0.05)");
  fit.add_option("--replicated", s.replicated,
                 "write replicated.tsv: the subjects non-null in at least R of their observed dimensions, listed "
                 "to the --fdr level");
  fit.add_option("--class-names", s.class_names,
                 "names of the classes in class order, comma-separated (default down,null,up at K = 3, "
                 "strong_down,down,null,up,strong_up at K = 5, else class0,class1,...)")
      ->delimiter(',');
  add_choice(fit, "--order", s.order, order_words,
             "which half of an iteration comes first: e (expectation) or m (maximisation)");
  // Ranges are checked by run_fit, whose messages say what is allowed.
  fit.add_option("--max-iter", s.max_iter, "iteration cap")->capture_default_str();
  fit.add_option("--tol", s.tol, "stop when the log-likelihood changes by less than this")
      ->capture_default_str();
  fit.add_option("--start", s.start, "starting parameters as JSON (the shape of params.json)");
  fit.add_option("--starts", s.starts, "number of starts; the best log-likelihood is kept")
      ->capture_default_str();
  fit.add_option("--seed", s.seed, "seed of the perturbed starts")
      ->check(CLI::Validator([](const std::string& text) { return seed_refusal(text); }, "", "a seed"))
      ->capture_default_str();
  add_choice(fit, "--numerics", s.numerics, numerics_words,
             "factorised (any number of dimensions, missing cells, no underflow) or exact (bit-identical to the C "
             "drivers)");
  add_choice(fit, "--background", s.background, background_words,
             "prior of the non-diagonal patterns: uniform (exchangeable), product (fitted background class "
             "weights; factorised numerics), or both (two fits, the better BIC kept)");
  add_choice(fit, "--null", s.null, null_words,
             "the null class (code 0): empirical fits each dimension's null mean and variance, the signed classes "
             "staying below and above it; theoretical fixes N(0, 1)",
             "empirical with factorised numerics and a class coded 0, else theoretical");
  fit.add_option("--threads", s.threads,
                 "worker threads; 0 chooses them from the CPUs this process may use (affinity, "
                 "cgroup quota), fewer where more cannot help")
      ->check(CLI::Validator(
          [](const std::string& count) {
            return count.find('-') != std::string::npos
                       ? "a thread count is 0 (automatic) or more, not " + count
                       : std::string();
          },
          "", "not negative"))
      ->capture_default_str();
  fit.add_option("--trace", s.trace,
                 "write the exact trace of the C drivers to FILE (- for standard output); needs --numerics exact");
  fit.add_option("--out", s.out, "directory of the outputs")
      ->capture_default_str();
  fit.add_flag("--posterior", s.posterior, "also write the full posterior table posterior.tsv (small K^J only)");
  fit.add_flag("--marginals", s.marginals,
               "also write marginals.tsv: every subject's posterior of each class on each dimension");
  fit.add_option("--plot", s.plot, "draw the fit as an SVG picture");
  fit.add_flag("--progress", s.progress,
               "progress lines on standard error even when it is not a terminal (batch jobs, notebooks, nohup)");
  fit.add_flag("--quiet,-q", s.quiet, "no summary on standard output, no progress on standard error");
}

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

}  // namespace exlatent::cli

namespace exlatent::cli {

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
