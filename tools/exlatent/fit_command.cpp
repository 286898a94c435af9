// exlatent fit: read the table and the start, run the fit through the C++
// API, then write every output at once.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "atomic_file.hpp"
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

Table load_table(const std::string& path) {
  const std::string name = display_name(path);
  const std::string bytes = read_input(path);
  try {
    return parse_table(bytes);
  } catch (const TableError& e) {
    std::string where = name;
    if (e.line > 0) where += ":" + std::to_string(e.line);
    if (e.line > 0 && e.column > 0) where += ":" + std::to_string(e.column);
    throw DataError(where + ": " + e.what());
  }
}

// The starting file's parameters, checked against the data and K.
Params checked_start(Params p, const std::string& path, const Table& table, std::size_t K) {
  const std::string name = display_name(path);
  if (p.n_classes() != K)
    throw DataError(name + ": has " + std::to_string(p.n_classes()) + " classes, the fit has " + std::to_string(K));
  if (n_dims_of(p) != table.n_dims)
    throw DataError(name + ": has " + std::to_string(n_dims_of(p)) + " rows of means (dimensions), the data have " +
                    std::to_string(table.n_dims));
  return p;
}

// Per-dimension codes from the per-class ones.
std::optional<std::vector<int>> cell_codes(const std::optional<std::vector<int>>& class_signs, std::size_t n_dims) {
  if (!class_signs) return std::nullopt;
  std::vector<int> codes;
  for (std::size_t j = 0; j < n_dims; ++j) codes.insert(codes.end(), class_signs->begin(), class_signs->end());
  return codes;
}

[[noreturn]] void report_breakdown(const FitResult& r, const Table& table, const std::string& data_name) {
  const Breakdown& b = *r.breakdown;
  const std::string where = b.iteration == 0 ? "the starting pass" : "iteration " + std::to_string(b.iteration);
  if (b.subject)
    throw DataError(data_name + ": numerical breakdown in " + where + ": the likelihood of " +
                    table.subject_name(*b.subject) +
                    " is 0 or not finite with exact numerics; rerun with --numerics scaled");
  throw DataError(data_name + ": numerical breakdown in " + where + ": " + b.what +
                  "; a class has collapsed onto too few subjects: try other starting values (--start, --starts) or "
                  "fewer classes");
}

std::string gib_text(double bytes) {
  char text[64];
  const double g = bytes / 1073741824.0;
  // K^J overflows a double long before it stops being absurd.
  if (!std::isfinite(g)) return "more than 1e299 GiB";
  std::snprintf(text, sizeof text, g >= 1e9 ? "%.3g GiB" : g >= 10 ? "%.0f GiB" : "%.2g GiB", g);
  return text;
}

// Even a fit that streams subjects holds posterior rows of K^J doubles; the
// API checks the whole table when it is kept, this the single row.
void check_row_memory(std::size_t K, std::size_t J, const std::string& data_name) {
  const double row_bytes = std::pow(double(K), double(J)) * 8.0;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return;
  const double memory = double(pages) * double(page);
  if (row_bytes > memory)
    throw DataError(data_name + ": K^J = " + std::to_string(K) + "^" + std::to_string(J) + " patterns need " +
                    gib_text(row_bytes) + " for a single subject's posterior row, more than the " +
                    gib_text(memory) + " of this machine");
}

// The API's advice names its own option; on the command line it is --posterior.
[[noreturn]] void report_resource(const ResourceError& e, const std::string& data_name) {
  std::string what = e.what();
  const std::string api_advice = "set keep_posterior = false to stream it";
  if (std::size_t at = what.find(api_advice); at != std::string::npos)
    what.replace(at, api_advice.size(), "leave out --posterior to stream it");
  throw DataError(data_name + ": " + what);
}

// fit(), with its refusals and a breakdown told in the command's terms.
FitResult checked_fit(const Observations& data, const Params& start, const FitOptions& options, const Table& table,
                      const std::string& data_name) {
  FitResult r;
  try {
    r = fit(data, start, options);
  } catch (const ResourceError& e) {
    report_resource(e, data_name);
  }
  if (r.ending == Ending::NumericalBreakdown) report_breakdown(r, table, data_name);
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

}  // namespace

int run_fit(const FitSettings& s) {
  // Everything the command line alone decides comes first.
  if (s.classes && *s.classes < 2)
    throw UsageError("--classes: K must be at least 2, got " + std::to_string(*s.classes));
  if (s.starts > 1 && s.order == "m") throw UsageError("--starts: several starts need --order e");
  if (!std::isfinite(s.tol)) throw UsageError("--tol: must be a finite number");

  const Table table = load_table(s.data);
  const std::string data_name = display_name(s.data);
  const Observations data{table.values, table.n_subjects, table.n_dims};

  std::optional<Params> start_file;
  if (!s.start.empty()) start_file = read_params_file(s.start);
  const std::size_t K = s.classes ? std::size_t(*s.classes) : start_file ? start_file->n_classes() : default_classes;
  const std::optional<std::vector<int>> class_signs = parse_signs(s.signs, K);
  const std::optional<std::vector<int>> signs = cell_codes(class_signs, table.n_dims);
  check_row_memory(K, table.n_dims, data_name);
  const Params start = start_file ? checked_start(std::move(*start_file), s.start, table, K)
                                  : default_start(data, K, signs);

  FitOptions options;
  options.order = s.order == "m" ? Order::MaximisationFirst : Order::ExpectationFirst;
  options.max_iter = s.max_iter;
  options.tol = s.tol;
  options.sign_codes = signs;
  options.numerics = s.numerics == "scaled" ? Numerics::Scaled : Numerics::Exact;
  options.threads = s.threads;
  if (const unsigned cpus = exlatent::available_cpus(); s.threads > cpus)
    std::fprintf(stderr, "exlatent: %u threads requested, %u CPU%s available\n", s.threads, cpus,
                 cpus == 1 ? "" : "s");
  options.keep_posterior = s.posterior;
  options.starts = s.starts;
  options.seed = s.seed;

  // The maximisation-first driver starts from a posterior table: that of the
  // starting parameters, as the expectation-first driver's first iteration
  // makes it, so both orders set out from the same values.
  std::vector<double> start_table;
  if (options.order == Order::MaximisationFirst) {
    FitOptions first = options;
    first.order = Order::ExpectationFirst;
    first.max_iter = 1;
    first.keep_posterior = true;
    start_table = checked_fit(data, start, first, table, data_name).posterior;
    options.start_posterior = start_table;
  }

  // Every output is opened before the fit, so that a path that cannot be
  // written fails at once rather than after a long fit.
  prepare_directory(s.out);
  const std::filesystem::path dir(s.out);
  OutputSet outputs;
  if (s.trace == "-")
    options.trace = stdout;
  else if (!s.trace.empty())
    options.trace = outputs.open(s.trace);
  std::FILE* params_out = outputs.open((dir / "params.json").string());
  std::FILE* loglik_out = outputs.open((dir / "loglik.tsv").string());
  std::FILE* subjects_out = outputs.open((dir / "subjects.tsv").string());
  std::FILE* posterior_out = s.posterior ? outputs.open((dir / "posterior.tsv").string()) : nullptr;
  std::FILE* plot_out = s.plot.empty() ? nullptr : outputs.open(s.plot);
  const bool summary = !s.quiet && s.trace != "-";
  if (!s.quiet && ::isatty(STDERR_FILENO)) options.progress = ProgressLine();

  const FitResult result = checked_fit(data, start, options, table, data_name);

  const FitReport report{s, table, result, data_name, K, class_signs};
  write_params_json(params_out, report);
  write_loglik_tsv(loglik_out, report);
  write_subjects_tsv(subjects_out, report);
  if (posterior_out) write_posterior_tsv(posterior_out, report);
  if (plot_out) write_plot(plot_out, report);
  outputs.commit();
  // A posterior table of an earlier run would not belong to these results.
  std::error_code ignored;
  if (!s.posterior) std::filesystem::remove(dir / "posterior.tsv", ignored);

  if (s.trace == "-" && (std::fflush(stdout) != 0 || std::ferror(stdout)))
    throw DataError("standard output: write failed");
  if (summary) {
    write_summary(stdout, report);
    std::printf("\nwrote %s: params.json, loglik.tsv, subjects.tsv%s%s%s\n", s.out.c_str(),
                s.posterior ? ", posterior.tsv" : "", s.plot.empty() ? "" : "; picture ", s.plot.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace exlatent::cli
