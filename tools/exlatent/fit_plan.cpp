// exlatent fit, planning: everything decided before the fit runs, from the
// command line alone (checked before any file is read) and then from the
// table: K, the sign codes, the API's options, the threads and memory, and
// the starting values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fit_steps.hpp"
#include "input.hpp"
#include "params_file.hpp"

namespace exlatent::cli {
namespace {

// A number in messages: six significant digits, exponent form when large.
std::string short_number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// A prior mass refused for being off 1 by more than the tolerance (1e-9):
// digits enough to show how far, where six would print 1.
std::string mass_text(double mass) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", mass);
  return text;
}

// Per-dimension codes from the per-class ones.
std::optional<std::vector<int>> cell_codes(const std::optional<std::vector<int>>& class_signs, std::size_t n_dims) {
  if (!class_signs) return std::nullopt;
  std::vector<int> codes;
  for (std::size_t j = 0; j < n_dims; ++j) codes.insert(codes.end(), class_signs->begin(), class_signs->end());
  return codes;
}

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

}  // namespace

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

std::vector<int> null_mixture_classes(const std::optional<std::vector<int>>& class_signs, int null_classes) {
  const auto zeros = class_signs ? std::count(class_signs->begin(), class_signs->end(), 0) : 0;
  if (zeros != 1)
    throw UsageError("--null-classes " + std::to_string(null_classes) + " splits the one class coded 0; the signs " +
                     signs_text(class_signs) + " have " + (zeros == 0 ? "none" : std::to_string(zeros)) +
                     (class_signs ? "" : " (give --signs, e.g. -1,0,1)"));
  return null_mixture_signs(*class_signs, std::size_t(null_classes));
}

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
  if (s.background != Background::Uniform && exact)
    throw UsageError(std::string("--background ") + word_of(s.background) + " needs --numerics factorised");
  if (s.null_classes < 1)
    throw UsageError("--null-classes: the null needs at least 1 class, got " + std::to_string(s.null_classes));
  if (s.null_classes > 1) {
    const std::string what = "--null-classes " + std::to_string(s.null_classes);
    if (exact) throw UsageError(what + " needs --numerics factorised: exact numerics fix the null at N(0, 1)");
    if (s.null == NullModel::Theoretical)
      throw UsageError(what + " fits the null's classes: it needs --null empirical, not theoretical");
    if (!s.start.empty())
      throw UsageError(what + ": --start gives every class; give --signs with the null's 0 repeated instead");
    if (s.classes_to) throw UsageError(what + ": --classes A:B; give one K");
    if (s.signs.kind == SignsChoice::Kind::None)
      throw UsageError(what + " splits the class coded 0; --signs none has none");
  }
  if (s.fdr && !(*s.fdr > 0 && *s.fdr < 1))
    throw UsageError("--fdr: the level must be between 0 and 1, got " + short_number(*s.fdr));
  if (s.replicated && *s.replicated < 1)
    throw UsageError("--replicated: R must be 1 or more, got " + std::to_string(*s.replicated));
}


void check_answers(const FitSettings& s, const std::optional<std::vector<int>>& class_signs, const Table& table) {
  if ((s.fdr || s.replicated) && !has_null_class(class_signs))
    throw UsageError(std::string(s.fdr ? "--fdr" : "--replicated") + ": no class is coded 0 (signs " +
                     signs_text(class_signs) +
                     "), so there is no null to measure concordance against; give --signs with a 0, e.g. -1,0,1");
  if (s.replicated && std::size_t(*s.replicated) > table.n_dims)
    throw UsageError("--replicated: R = " + std::to_string(*s.replicated) + " is more than the " +
                     std::to_string(table.n_dims) + " dimensions");
}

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
    const double mass = prior_mass(p, table.n_dims, Numerics::Factorised);
    if (!(std::fabs(mass - 1.0) <= prior_mass_tolerance))
      throw DataError(name + ": \"weights\" and \"nondiagonal_mass\" give a prior mass of " + mass_text(mass) +
                      ", not 1");
    p.delta = delta_of_mass(*p.nondiagonal_mass, K, table.n_dims);
    return p;
  }
  if (constrained && p.delta == 0)
    throw DataError(name + ": \"delta\" = 0: with sign codes the fit divides by delta; give a positive delta or "
                    "--signs none");
  // The diagonal weights and delta on each of the K^J - K other patterns.
  const double others = std::pow(double(K), double(table.n_dims)) - double(K);
  const double mass = prior_mass(p, table.n_dims, Numerics::Exact);
  if (!(std::fabs(mass - 1.0) <= prior_mass_tolerance))
    throw DataError(name + ": \"weights\" and \"delta\" give a prior mass of " + mass_text(mass) +
                    " (the weights plus " + short_number(others) + " x delta), not 1");
  return p;
}

namespace {

// A column without a value, or one whose values are too far apart for
// their variance in double precision (which the API refuses too), told by
// the column's name.
void check_columns(const Table& t, const std::string& data_name) {
  const std::size_t n = t.n_subjects, J = t.n_dims;
  std::vector<char> observed(J, 0);
  std::size_t unseen = J;
  for (std::size_t s = 0; s < n && unseen > 0; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (!observed[j] && !std::isnan(t.values[s * J + j])) observed[j] = 1, --unseen;
  for (std::size_t j = 0; j < J; ++j)
    if (!observed[j])
      throw DataError(data_name + ": column " + quote_cell(t.dim_names[j]) + " is missing for every subject");
  if (const auto fault = column_spread_fault(Observations{t.values, n, J}))
    throw DataError(data_name + ": column " + quote_cell(t.dim_names[fault->dimension]) + ": values up to " +
                    short_number(fault->largest) +
                    " in magnitude are too far apart for their variance to be a double; rescale the column");
}

// The API's options as the command line sets them (threads as given; the
// plan may settle them).
FitOptions fit_options(const FitSettings& s, const std::optional<std::vector<int>>& class_signs,
                       std::size_t n_dims) {
  FitOptions options;
  options.order = s.order;
  options.max_iter = s.max_iter;
  options.tol = s.tol;
  options.sign_codes = cell_codes(class_signs, n_dims);
  options.numerics = s.numerics;
  options.threads = s.threads;
  const bool can_fit_null = options.numerics == Numerics::Factorised && has_null_class(class_signs);
  if (s.null == NullModel::Empirical && options.numerics != Numerics::Factorised)
    throw UsageError("--null empirical needs --numerics factorised: exact numerics fix the null at N(0, 1)");
  if (s.null == NullModel::Empirical && !can_fit_null)
    throw UsageError("--null empirical needs a class coded 0 (signs " + signs_text(class_signs) + ")");
  options.null = s.null.value_or(default_null(options.numerics, options.sign_codes, class_signs ? class_signs->size() : 0));
  options.keep_posterior = s.posterior;
  // With a class coded 0 nothing but subjects.tsv reads the subjects'
  // summaries (the screen summary and the picture read the concordance),
  // and its writer takes them block by block from posterior(): a factorised
  // fit need not hold them. Not under an address-space limit, where that
  // evaluation's threads beside the writer's would take room the memory
  // plan does not count.
  options.keep_summaries = !can_fit_null || address_space_limited();
  options.starts = s.starts;
  options.seed = s.seed;
  return options;
}

// Exact numerics in the maximisation-first order start from a table the
// command holds.
bool holds_start_table(const FitOptions& options) {
  return options.order == Order::MaximisationFirst && options.numerics == Numerics::Exact;
}

// The fit's whole peak against the memory it may take, before anything of
// that size: the same plan as the fit's own, with the starting table that
// the command holds for --order m.
ThreadPlan plan_threads(const FitSettings& s, const FitInputs& in, std::size_t K, const FitOptions& options) {
  if (const unsigned cpus = exlatent::available_cpus(); s.threads > cpus)
    std::fprintf(stderr, "exlatent: %u threads requested, %u CPU%s available\n", s.threads, cpus,
                 cpus == 1 ? "" : "s");
  ThreadPlan threads;
  try {
    FitOptions planned = options;
    if (holds_start_table(options)) planned.keep_posterior = true;
    // marginals.tsv is evaluated after the fit, beside its result: both are
    // planned now, on one thread count.
    const Table& t = in.table;
    threads = s.marginals ? plan_fit_then_posterior(t.n_subjects, t.n_dims, K, planned, marginal_options())
                          : plan_fit(t.n_subjects, t.n_dims, K, planned);
  } catch (const ResourceError& e) {
    report_resource(e, in.data_name, s);
  }
  if (!threads.note.empty()) std::fprintf(stderr, "exlatent: %s\n", threads.note.c_str());
  return threads;
}

// The maximisation-first driver starts from a posterior table: that of the
// starting parameters, as the expectation-first driver's first iteration
// makes it, so both orders set out from the same values.
std::vector<double> first_table(const FitSettings& s, const FitInputs& in, const Params& start,
                                const FitOptions& options) {
  EvaluationOptions first;
  first.numerics = Numerics::Exact;
  first.sign_codes = options.sign_codes;
  first.threads = options.threads;
  first.keep_posterior = true;
  Evaluation e;
  try {
    e = posterior(in.data(), start, first);
  } catch (const ResourceError& error) {
    report_resource(error, in.data_name, s);
  }
  if (e.breakdown) report_breakdown(*e.breakdown, in.table, in.data_name, s);
  return std::move(e.posterior);
}

}  // namespace

FitPlan plan_run(const FitSettings& s, FitInputs& in) {
  FitPlan plan;
  plan.K = s.classes ? std::size_t(*s.classes) : in.start_file ? in.start_file->n_classes() : plan.K;
  plan.class_signs = class_sign_codes(s.signs, plan.K);
  if (s.null_classes > 1) {
    plan.class_signs = null_mixture_classes(plan.class_signs, s.null_classes);
    plan.K = plan.class_signs->size();
  }
  plan.options = fit_options(s, plan.class_signs, in.table.n_dims);
  plan.threads = plan_threads(s, in, plan.K, plan.options);
  if (s.marginals) plan.options.threads = plan.threads.threads;
  check_columns(in.table, in.data_name);
  const std::optional<std::vector<int>>& signs = plan.options.sign_codes;
  if (in.start_file) {
    plan.start = checked_start(std::move(*in.start_file), s.start, in.table, plan.K, signs.has_value(),
                               plan.options.numerics == Numerics::Factorised);
  } else {
    FitOptions screen = plan.options;
    screen.background = s.background;
    plan.start_choice = choose_start(in.data(), plan.K, screen);
    plan.start = plan.start_choice->start;
    // Several fitted null classes (--null-classes, or --signs with the 0
    // repeated) would stay alike from alike starts.
    if (plan.options.null == NullModel::Empirical && std::count(signs->begin(), signs->end(), 0) > long(in.table.n_dims))
      spread_null_classes(plan.start, *signs);
  }
  in.start_file.reset();
  if (holds_start_table(plan.options)) {
    plan.start_table = first_table(s, in, plan.start, plan.options);
    plan.options.start_posterior = plan.start_table;
  }
  return plan;
}

}  // namespace exlatent::cli
