// exlatent fit: read the table and the start, run the fit through the C++
// API, then write every output at once.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// --signs: "none", or one code per class, each -1, 0 or 1.
std::optional<std::vector<int>> parse_signs(const std::string& text, std::size_t n_classes) {
  if (text.empty()) {
    if (n_classes == 3) return std::vector<int>{-1, 0, 1};
    return std::nullopt;
  }
  if (text == "none") return std::nullopt;
  std::vector<int> codes;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string code = text.substr(start, end - start);
    if (code == "-1" || code == "0" || code == "1" || code == "+1")
      codes.push_back(std::stoi(code));
    else
      throw UsageError("--signs: " + quote_cell(code) + " is not a sign code (-1, 0 or 1, or 'none' for no constraints)");
    if (end == text.size()) break;
    start = end + 1;
  }
  if (codes.size() != n_classes)
    throw UsageError("--signs: " + std::to_string(codes.size()) + " codes for " + std::to_string(n_classes) +
                     " classes; give one code per class");
  return codes;
}

// The table as it streams in: memory for the table, never for the file.
// Missing cells are read as such where the numerics take them.
Table load_table(const std::string& path, bool missing_allowed) {
  const std::string name = display_name(path);
  Input input(path);
  LineReader lines(input.reader());
  try {
    return parse_table(lines, missing_allowed);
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
  for (std::size_t j = 0; j < J; ++j) {
    double sum = 0.0, largest = 0.0, observed = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      const double x = t.values[s * J + j];
      if (std::isnan(x)) continue;  // a missing cell
      sum += x;
      observed += 1;
      largest = std::max(largest, std::fabs(x));
    }
    if (observed == 0)
      throw DataError(data_name + ": column " + quote_cell(t.dim_names[j]) + " is missing for every subject");
    const double mean = sum / observed;
    double squares = 0.0;
    for (std::size_t s = 0; s < n; ++s)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) squares += (x - mean) * (x - mean);
    if (!std::isfinite(mean) || !std::isfinite(squares / observed))
      throw DataError(data_name + ": column " + quote_cell(t.dim_names[j]) + ": values up to " + short_number(largest) +
                      " in magnitude are too far apart for their variance to be a double; rescale the column");
  }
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
  if (b.subject && s.numerics == "factorised")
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
    if (s.order == "m" && s.numerics == "exact") holders.push_back("--order m");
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
      throw DataError((s.trace == "-" ? std::string("standard output") : s.trace) +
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
}

}  // namespace

int run_fit(const FitSettings& s) {
  // Everything the command line alone decides comes first.
  if (s.classes && *s.classes < 2)
    throw UsageError("--classes: K must be at least 2, got " + std::to_string(*s.classes));
  if (s.max_iter < 0) throw UsageError("--max-iter: must be 0 or more, got " + std::to_string(s.max_iter));
  if (!std::isfinite(s.tol) || s.tol < 0)
    throw UsageError("--tol: must be a finite number >= 0, got " + short_number(s.tol));
  if (s.starts < 1) throw UsageError("--starts: must be 1 or more, got " + std::to_string(s.starts));
  if (s.starts > 1 && s.order == "m" && s.numerics == "exact")
    throw UsageError("--starts: several starts need --order e");
  check_streams(s);
  if (!s.trace.empty() && s.numerics != "exact") throw UsageError("--trace needs --numerics exact");
  if (s.background != "uniform" && s.numerics != "factorised")
    throw UsageError("--background " + s.background + " needs --numerics factorised");

  const bool factorised = s.numerics == "factorised";
  const Table table = load_table(s.data, factorised);
  const std::string data_name = display_name(s.data);
  const Observations data{table.values, table.n_subjects, table.n_dims};

  std::optional<Params> start_file;
  if (!s.start.empty()) start_file = read_params_file(s.start);
  const std::size_t K = s.classes ? std::size_t(*s.classes) : start_file ? start_file->n_classes() : default_classes;
  const std::optional<std::vector<int>> class_signs = parse_signs(s.signs, K);
  const std::optional<std::vector<int>> signs = cell_codes(class_signs, table.n_dims);
  FitOptions options;
  options.order = s.order == "m" ? Order::MaximisationFirst : Order::ExpectationFirst;
  options.max_iter = s.max_iter;
  options.tol = s.tol;
  options.sign_codes = signs;
  options.numerics = factorised ? Numerics::Factorised : Numerics::Exact;
  options.threads = s.threads;
  if (const unsigned cpus = exlatent::available_cpus(); s.threads > cpus)
    std::fprintf(stderr, "exlatent: %u threads requested, %u CPU%s available\n", s.threads, cpus,
                 cpus == 1 ? "" : "s");
  options.keep_posterior = s.posterior;
  options.starts = s.starts;
  options.seed = s.seed;
  // The fit's whole peak against the memory it may take, before anything of
  // that size: the same plan as the fit's own, with the starting table that
  // the command holds for --order m.
  ThreadPlan plan;
  try {
    FitOptions planned = options;
    if (options.order == Order::MaximisationFirst && !factorised) planned.keep_posterior = true;
    // marginals.tsv is evaluated after the fit, beside its result: both are
    // planned now, on one thread count.
    plan = s.marginals ? plan_fit_then_posterior(table.n_subjects, table.n_dims, K, planned, marginal_options())
                       : plan_fit(table.n_subjects, table.n_dims, K, planned);
  } catch (const ResourceError& e) {
    report_resource(e, data_name, s);
  }
  if (s.marginals) options.threads = plan.threads;
  if (!plan.note.empty()) std::fprintf(stderr, "exlatent: %s\n", plan.note.c_str());
  check_column_spread(table, data_name);
  Params start = start_file ? checked_start(std::move(*start_file), s.start, table, K, signs.has_value(), factorised)
                            : default_start(data, K, signs);
  // The background weights of a start serve a product fit only.
  Params uniform_start = start;
  uniform_start.background_weights.clear();

  // The maximisation-first driver starts from a posterior table: that of the
  // starting parameters, as the expectation-first driver's first iteration
  // makes it, so both orders set out from the same values.
  std::vector<double> start_table;
  if (options.order == Order::MaximisationFirst && options.numerics == Numerics::Exact) {
    EvaluationOptions first;
    first.sign_codes = options.sign_codes;
    first.threads = options.threads;
    first.keep_posterior = true;
    Evaluation e;
    try {
      e = posterior(data, start, first);
    } catch (const ResourceError& error) {
      report_resource(error, data_name, s);
    }
    if (e.breakdown) report_breakdown(*e.breakdown, table, data_name, s);
    start_table = std::move(e.posterior);
    options.start_posterior = start_table;
  }

  // Every output is opened before the fit, so that a path that cannot be
  // written fails at once rather than after a long fit.
  prepare_directory(s.out);
  const std::filesystem::path dir(s.out);
  OutputSet outputs;
  if (!s.trace.empty()) options.trace = outputs.open_stream(s.trace);
  std::vector<std::pair<const ResultFile*, std::FILE*>> results;
  for (const ResultFile& f : result_files) {
    const std::string path = (dir / f.name).string();
    if (f.made(s))
      results.emplace_back(&f, outputs.open(path));
    else
      outputs.retire(path);  // an earlier run's file would not belong to these results
  }
  std::FILE* plot_out = s.plot.empty() ? nullptr : outputs.open_stream(s.plot);
  const bool summary = !s.quiet && s.trace != "-" && s.plot != "-";
  if (!s.quiet && ::isatty(STDERR_FILENO)) options.progress = ProgressLine();

  // --background both: a fit under each prior, the better BIC kept.
  std::vector<std::pair<std::string, double>> bics;
  FitResult result;
  if (s.background != "product") result = checked_fit(data, uniform_start, options, table, data_name, s);
  if (s.background != "uniform") {
    FitOptions product = options;
    product.background = Background::Product;
    FitResult r = checked_fit(data, start, product, table, data_name, s);
    if (s.background == "both") {
      bics = {{"uniform", result.bic}, {"product", r.bic}};
      if (r.bic < result.bic) result = std::move(r);
    } else {
      result = std::move(r);
    }
  }
  if (result.threads_note != plan.note && !result.threads_note.empty())
    std::fprintf(stderr, "exlatent: %s\n", result.threads_note.c_str());

  const FitReport report{s, table, result, data_name, K, class_signs, bics};
  for (const auto& [file, out] : results) file->write(out, report);
  if (plot_out) write_plot(plot_out, report);
  outputs.commit();

  if (summary) {
    write_summary(stdout, report);
    std::string written;
    for (const auto& [file, out] : results) written += std::string(written.empty() ? "" : ", ") + file->name;
    std::printf("\nwrote %s: %s%s%s\n", s.out.c_str(), written.c_str(), s.plot.empty() ? "" : "; picture ",
                s.plot.c_str());
    check_standard_output();
  }
  return 0;
}

}  // namespace exlatent::cli
