// exlatent._core: the C++ API for Python. numpy arrays go in as views when
// they are C-contiguous float64 and come out owning the API's vectors; a fit
// runs without the GIL and checks for signals (Ctrl-C) after every likelihood
// pass through the API's progress callback, so a KeyboardInterrupt ends it
// within one iteration; an evaluation (predict, marginals, score) checks after
// every round of subjects through the evaluation's callback.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int, py::array::c_style | py::array::forcecast>;

// A numpy array that takes over `values` (no copy): the vector lives in a
// capsule that the array keeps.
template <class T>
py::array owned(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, held->data(), owner);
}

template <class T>
py::array owned(std::vector<T>&& values) {
  const auto n = static_cast<py::ssize_t>(values.size());
  return owned(std::move(values), {n});
}

std::vector<double> vector_of(const py::handle& value) {
  const Reals a = Reals::ensure(value);
  if (!a) throw exlatent::InvalidInput("parameters must be arrays of real numbers");
  return {a.data(), a.data() + a.size()};
}

// The observations as a view of x, which the caller keeps alive: x must be a
// 2-dimensional C-contiguous float64 array (the Python layer makes it one,
// naming the cell or column that stops it).
exlatent::Observations observations(const py::array& x) {
  if (x.ndim() != 2 || !py::isinstance<py::array_t<double>>(x) ||
      !(x.flags() & py::array::c_style))
    throw exlatent::InvalidInput("x must be a 2-dimensional C-contiguous float64 array");
  const auto n = static_cast<std::size_t>(x.shape(0)), j = static_cast<std::size_t>(x.shape(1));
  return {{static_cast<const double*>(x.data()), n * j}, n, j};
}

// Params from a mapping with pi_diag, delta, mu, sigma2 and optionally
// nondiagonal_mass and background_weights (None for absent).
exlatent::Params params_of(const py::dict& p) {
  exlatent::Params out;
  out.pi_diag = vector_of(p["pi_diag"]);
  out.delta = p.contains("delta") && !p["delta"].is_none() ? p["delta"].cast<double>() : 0.0;
  out.mu = vector_of(p["mu"]);
  out.sigma2 = vector_of(p["sigma2"]);
  if (p.contains("nondiagonal_mass") && !p["nondiagonal_mass"].is_none())
    out.nondiagonal_mass = p["nondiagonal_mass"].cast<double>();
  if (p.contains("background_weights") && !p["background_weights"].is_none())
    out.background_weights = vector_of(p["background_weights"]);
  return out;
}

py::dict dict_of(exlatent::Params&& p) {
  const auto K = static_cast<py::ssize_t>(p.n_classes());
  const auto J = static_cast<py::ssize_t>(p.n_dims());
  py::dict d;
  d["mass"] = p.mass();
  d["log10_delta"] = p.log10_delta();
  d["pi_diag"] = owned(std::move(p.pi_diag));
  d["delta"] = p.delta;
  d["nondiagonal_mass"] = p.nondiagonal_mass ? py::cast(*p.nondiagonal_mass) : py::none();
  d["mu"] = owned(std::move(p.mu), {J, K});
  d["sigma2"] = owned(std::move(p.sigma2), {J, K});
  d["background_weights"] =
      p.background_weights.empty() ? py::object(py::none()) : owned(std::move(p.background_weights));
  return d;
}

std::optional<std::vector<int>> codes_of(const py::object& signs) {
  if (signs.is_none()) return std::nullopt;
  const Ints a = Ints::ensure(signs);
  if (!a) throw exlatent::InvalidInput("sign codes must be an array of whole numbers");
  return std::vector<int>(a.data(), a.data() + a.size());
}

exlatent::Numerics numerics_of(const std::string& name) {
  if (name == "exact") return exlatent::Numerics::Exact;
  if (name == "factorised") return exlatent::Numerics::Factorised;
  throw exlatent::InvalidInput("numerics must be 'factorised' or 'exact', not '" + name + "'");
}

// The prior over the non-diagonal patterns by its name in the Python API.
constexpr std::pair<const char*, exlatent::Background> background_names[] = {
    {"uniform", exlatent::Background::Uniform},
    {"product", exlatent::Background::Product},
    {"both", exlatent::Background::Both}};

exlatent::Background background_of(const std::string& name) {
  for (const auto& [word, value] : background_names)
    if (name == word) return value;
  throw exlatent::InvalidInput("background must be 'uniform', 'product' or 'both', not '" + name + "'");
}

const char* background_name(exlatent::Background b) {
  for (const auto& [word, value] : background_names)
    if (b == value) return word;
  return "?";
}

// The null class by its name in the Python API; "" (not given) is the
// API's default for these numerics and codes.
exlatent::NullModel null_of(const std::string& name, exlatent::Numerics numerics,
                            const std::optional<std::vector<int>>& codes, std::size_t n_classes) {
  if (name == "theoretical") return exlatent::NullModel::Theoretical;
  if (name == "empirical") return exlatent::NullModel::Empirical;
  if (name.empty()) return exlatent::default_null(numerics, codes, n_classes);
  throw exlatent::InvalidInput("null must be 'theoretical' or 'empirical', not '" + name + "'");
}

const char* null_name(exlatent::NullModel n) {
  return n == exlatent::NullModel::Empirical ? "empirical" : "theoretical";
}

const char* ending_name(exlatent::Ending e) {
  switch (e) {
    case exlatent::Ending::Converged: return "converged";
    case exlatent::Ending::IterationCap: return "iteration cap";
    case exlatent::Ending::NumericalBreakdown: return "numerical breakdown";
  }
  return "unknown";
}

py::object breakdown_of(const std::optional<exlatent::Breakdown>& b) {
  if (!b) return py::none();
  return py::dict("what"_a = b->what, "iteration"_a = b->iteration,
                  "subject"_a = b->subject ? py::cast(*b->subject) : py::none());
}

py::dict summaries_of(exlatent::SubjectSummaries&& s, std::size_t n, std::size_t J, std::size_t K) {
  py::dict d;
  const bool have = s.best_posterior.size() == n && n > 0;
  const auto N = static_cast<py::ssize_t>(have ? n : 0);
  d["best_pattern"] = owned(std::move(s.best_pattern), {N, static_cast<py::ssize_t>(J)});
  d["best_posterior"] = owned(std::move(s.best_posterior));
  d["diagonal"] = owned(std::move(s.diagonal_posterior), {N, static_cast<py::ssize_t>(K)});
  return d;
}

// The options of a fit from the Python API's arguments; `progress` must
// outlive the fit.
exlatent::FitOptions fit_options(const std::string& numerics, const std::optional<std::vector<int>>& codes,
                                 std::size_t n_classes, int max_iter, double tol, unsigned threads,
                                 const std::string& background, int starts, std::uint64_t seed,
                                 bool keep_posterior, const std::string& null, const py::object& progress) {
  exlatent::FitOptions options;
  options.numerics = numerics_of(numerics);
  options.sign_codes = codes;
  options.max_iter = max_iter;
  options.tol = tol;
  options.threads = threads;
  options.background = background_of(background);
  options.null = null_of(null, options.numerics, options.sign_codes, n_classes);
  options.starts = starts;
  options.seed = seed;
  options.keep_posterior = keep_posterior;
  // After every likelihood pass, on this thread: Python's pending signals
  // first (a KeyboardInterrupt becomes the exception that ends the fit),
  // then the caller's callback.
  options.progress = [&progress](const exlatent::Progress& p) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) progress(p.start, p.iteration, p.loglik);
  };
  return options;
}

py::dict result_of(exlatent::FitResult&& r, const exlatent::FitOptions& options, std::size_t N, std::size_t J) {
  const std::size_t K = r.params.n_classes();
  py::dict d;
  d["posterior"] = r.posterior.empty()
                       ? py::object(py::none())
                       : owned(std::move(r.posterior),
                               {static_cast<py::ssize_t>(N),
                                static_cast<py::ssize_t>(exlatent::pattern_count(K, J))});
  d["params"] = dict_of(std::move(r.params));
  d["loglik"] = r.loglik;
  d["loglik_history"] = owned(std::move(r.loglik_history));
  d["iterations"] = r.iterations;
  d["converged"] = r.converged;
  d["ending"] = ending_name(r.ending);
  d["breakdown"] = breakdown_of(r.breakdown);
  d["subjects"] = summaries_of(std::move(r.subjects), N, J, K);
  d["n_free_parameters"] = r.n_free_parameters;
  d["bic"] = r.bic;
  d["aic"] = r.aic;
  py::list reports;
  for (auto& s : r.starts)
    reports.append(py::dict("loglik"_a = s.loglik, "iterations"_a = s.iterations,
                            "ending"_a = ending_name(s.ending), "breakdown"_a = breakdown_of(s.breakdown),
                            "start"_a = dict_of(std::move(s.start))));
  d["starts"] = reports;
  d["threads"] = r.threads;
  d["threads_note"] = r.threads_note;
  d["background"] = background_name(r.background);
  d["null"] = null_name(options.null);
  py::list backgrounds;
  for (const auto& b : r.backgrounds)
    backgrounds.append(py::dict("background"_a = background_name(b.background), "loglik"_a = b.loglik,
                                "bic"_a = b.bic, "iterations"_a = b.iterations,
                                "ending"_a = ending_name(b.ending)));
  d["backgrounds"] = backgrounds;
  return d;
}

py::dict fit(const py::array& x, const py::dict& start, const std::string& numerics, bool maximisation_first,
             const py::object& signs, int max_iter, double tol, unsigned threads, const std::string& background,
             int starts, std::uint64_t seed, bool keep_posterior, bool trace, const py::object& start_posterior,
             const py::object& progress, const std::string& null) {
  const exlatent::Observations data = observations(x);
  const exlatent::Params first = params_of(start);
  exlatent::FitOptions options = fit_options(numerics, codes_of(signs), first.n_classes(), max_iter, tol, threads,
                                             background, starts, seed, keep_posterior, null, progress);
  options.order =
      maximisation_first ? exlatent::Order::MaximisationFirst : exlatent::Order::ExpectationFirst;
  options.trace = trace ? stdout : nullptr;
  Reals table;
  if (!start_posterior.is_none()) {
    table = Reals::ensure(start_posterior);
    if (!table) throw exlatent::InvalidInput("the starting posterior table must be an array of real numbers");
    options.start_posterior = {table.data(), static_cast<std::size_t>(table.size())};
  }
  exlatent::FitResult r;
  {
    py::gil_scoped_release nogil;
    r = exlatent::fit(data, first, options);
    if (options.trace != nullptr) std::fflush(options.trace);
  }
  return result_of(std::move(r), options, data.n_subjects, data.n_dims);
}

py::dict start_choice_of(exlatent::StartChoice&& c) {
  py::list candidates;
  for (const exlatent::StartCandidate& k : c.candidates)
    candidates.append(py::dict("placement"_a = k.placement, "nondiagonal_mass"_a = k.nondiagonal_mass,
                               "loglik"_a = k.loglik, "ending"_a = ending_name(k.ending)));
  return py::dict("start"_a = dict_of(std::move(c.start)), "candidates"_a = candidates, "chosen"_a = c.chosen,
                  "subjects"_a = c.subjects, "iterations"_a = c.iterations);
}

// Several numbers of classes, as the command's --classes A:B fits them: each
// K with its codes (`signs`, one entry per K), its default null unless one is
// given, from the chosen default start; the models table's rows; and the fit
// the criterion keeps (lowest, the earliest on a tie) with its start choice.
// A fit that breaks down ends the run: its K and result come back instead.
py::dict fit_classes(const py::array& x, const std::vector<std::size_t>& classes, const py::list& signs,
                     const std::string& numerics, int max_iter, double tol, unsigned threads,
                     const std::string& background, int starts, std::uint64_t seed, bool keep_posterior,
                     const std::string& null, const py::object& progress, const std::string& select) {
  const exlatent::Observations data = observations(x);
  if (select != "icl" && select != "bic")
    throw exlatent::InvalidInput("select must be 'icl' or 'bic', not '" + select + "'");
  const exlatent::Selection selection = select == "bic" ? exlatent::Selection::Bic : exlatent::Selection::Icl;
  std::vector<exlatent::ModelRow> rows;
  std::optional<exlatent::FitResult> best;
  std::optional<exlatent::StartChoice> best_choice;
  exlatent::FitOptions best_options;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const std::size_t K = classes[i];
    const exlatent::FitOptions options = fit_options(numerics, codes_of(signs[i]), K, max_iter, tol, threads,
                                                     background, starts, seed, keep_posterior, null, progress);
    exlatent::StartChoice choice;
    exlatent::FitResult r;
    {
      py::gil_scoped_release nogil;
      choice = exlatent::choose_start(data, K, options);
      exlatent::Params start = choice.start;
      if (options.background == exlatent::Background::Uniform) start.background_weights.clear();
      r = exlatent::fit(data, start, options);
    }
    if (r.ending == exlatent::Ending::NumericalBreakdown)
      return py::dict("broken"_a = K, "fit"_a = result_of(std::move(r), options, data.n_subjects, data.n_dims));
    rows.push_back(exlatent::model_row(data, r, threads));
    if (exlatent::select_model(rows, selection) == rows.size() - 1) {
      best = std::move(r);
      best_choice = std::move(choice);
      best_options = options;
    }
  }
  py::list table;
  for (const exlatent::ModelRow& m : rows)
    table.append(py::dict("K"_a = m.n_classes, "loglik"_a = m.loglik, "free_parameters"_a = m.n_free_parameters,
                          "bic"_a = m.bic, "icl"_a = m.icl, "aic"_a = m.aic, "iterations"_a = m.iterations,
                          "ending"_a = ending_name(m.ending)));
  return py::dict("broken"_a = py::none(), "rows"_a = table,
                  "chosen"_a = exlatent::select_model(rows, selection),
                  "start_choice"_a = start_choice_of(std::move(*best_choice)),
                  "fit"_a = result_of(std::move(*best), best_options, data.n_subjects, data.n_dims));
}

// The model at fixed parameters: the log-likelihoods, and with `summaries`
// the subjects' summaries (and the table, the per-dimension posteriors, when
// asked; the latter written straight into an N x J x K array as blocks come).
py::dict evaluate(const py::array& x, const py::dict& params, const std::string& numerics,
                  const py::object& signs, unsigned threads, bool summaries, bool keep_posterior,
                  bool marginals, const py::object& progress) {
  const exlatent::Observations data = observations(x);
  const exlatent::Params p = params_of(params);
  exlatent::EvaluationOptions options;
  options.numerics = numerics_of(numerics);
  options.sign_codes = codes_of(signs);
  options.threads = threads;
  options.keep_posterior = keep_posterior;
  const std::size_t N = data.n_subjects, J = data.n_dims, K = p.n_classes();
  py::array_t<double> marginal;
  if (marginals) {
    marginal = py::array_t<double>({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(J),
                                    static_cast<py::ssize_t>(K)});
    double* into = marginal.mutable_data();
    options.dimension_posteriors = [into, J, K](std::size_t first, std::size_t, std::span<const double> v) {
      std::copy(v.begin(), v.end(), into + first * J * K);
    };
  }
  // After every round of subjects, on this thread: Python's pending signals
  // first (a KeyboardInterrupt becomes the exception that ends the
  // evaluation), then the caller's callback with the round's number.
  options.progress = [&progress](const exlatent::EvaluationProgress& at) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) progress(at.round);
  };
  exlatent::Evaluation r;
  {
    py::gil_scoped_release nogil;
    r = summaries || marginals ? exlatent::posterior(data, p, options) : exlatent::evaluate(data, p, options);
  }
  // Exact mode gives the likelihoods only: their logarithms by the C
  // library's log, as a host of the C++ API takes them.
  if (r.subject_loglik.empty()) {
    r.subject_loglik.reserve(r.subject_likelihood.size());
    for (double l : r.subject_likelihood) r.subject_loglik.push_back(std::log(l));
  }
  py::dict d;
  d["loglik"] = r.loglik;
  d["subject_likelihood"] = owned(std::move(r.subject_likelihood));
  d["subject_loglik"] = owned(std::move(r.subject_loglik));
  d["breakdown"] = breakdown_of(r.breakdown);
  d["posterior"] = r.posterior.empty()
                       ? py::object(py::none())
                       : owned(std::move(r.posterior),
                               {static_cast<py::ssize_t>(N),
                                static_cast<py::ssize_t>(exlatent::pattern_count(K, J))});
  d["subjects"] = summaries_of(std::move(r.subjects), N, J, K);
  d["marginals"] = marginals ? py::object(marginal) : py::object(py::none());
  d["threads"] = r.threads;
  return d;
}

py::dict default_start(const py::array& x, std::size_t n_classes, const py::object& signs) {
  const exlatent::Observations data = observations(x);
  return dict_of(exlatent::default_start(data, n_classes, codes_of(signs)));
}

// The command's default start: the best of the API's candidate starts after
// a short run each, under the options the fit will run with.
py::dict choose_start(const py::array& x, std::size_t n_classes, const py::object& signs,
                      const std::string& numerics, const std::string& background, const std::string& null,
                      double tol, unsigned threads) {
  const exlatent::Observations data = observations(x);
  exlatent::FitOptions options;
  options.numerics = numerics_of(numerics);
  options.sign_codes = codes_of(signs);
  options.background = background_of(background);
  options.null = null_of(null, options.numerics, options.sign_codes, n_classes);
  options.tol = tol;
  options.threads = threads;
  exlatent::StartChoice c;
  {
    py::gil_scoped_release nogil;
    c = exlatent::choose_start(data, n_classes, options);
  }
  return start_choice_of(std::move(c));
}

// Sign codes for the answers measured against a null class: the fit's, or
// with none (an unconstrained fit) every class free, which the API refuses
// with its message for codes without a null class.
std::vector<int> answer_codes(const py::object& signs, std::size_t n_classes) {
  std::optional<std::vector<int>> codes = codes_of(signs);
  constexpr int free_code = 2;  // any code but -1, 0 and 1 leaves a class free
  return codes ? std::move(*codes) : std::vector<int>(n_classes, free_code);
}

// How each dimension's null class fits the cells it is given: one array per
// field of the API's NullFit, one entry per dimension; with the dimensions'
// names and the fit's null ("theoretical" or "empirical") also the API's
// advice, as (statement, remedy) pairs with remedy "", "empirical_null" or
// "two_null_classes".
py::dict null_fit(const py::array& x, const py::dict& params, const py::object& signs, unsigned threads,
                  const std::optional<std::vector<std::string>>& names, const std::string& null) {
  const exlatent::Observations data = observations(x);
  const exlatent::Params p = params_of(params);
  const std::vector<int> codes = answer_codes(signs, p.n_classes());
  std::vector<exlatent::NullFit> fits;
  {
    py::gil_scoped_release nogil;
    fits = exlatent::null_fit(data, p, codes, threads);
  }
  const auto n = static_cast<py::ssize_t>(fits.size());
  const auto field = [&fits, n](auto member) {
    using T = std::remove_cvref_t<decltype(fits[0].*member)>;
    py::array_t<T> a(n);
    for (py::ssize_t j = 0; j < n; ++j) a.mutable_at(j) = fits[static_cast<std::size_t>(j)].*member;
    return a;
  };
  using F = exlatent::NullFit;
  py::dict d;
  d["mean"] = field(&F::mean);
  d["sd"] = field(&F::sd);
  d["implied_mean"] = field(&F::implied_mean);
  d["implied_sd"] = field(&F::implied_sd);
  d["tail_share"] = field(&F::tail_share);
  d["cells"] = field(&F::cells);
  d["central_mean"] = field(&F::central_mean);
  d["central_sd"] = field(&F::central_sd);
  d["model_central_mean"] = field(&F::model_central_mean);
  d["model_central_sd"] = field(&F::model_central_sd);
  d["nearest_signed"] = field(&F::nearest_signed);
  d["central_cells"] = field(&F::central_cells);
  d["central_nonnull"] = field(&F::central_nonnull);
  d["misfit"] = field(&F::misfit);
  d["absorbed"] = field(&F::absorbed);
  d["expected_tail_share"] = field(&F::expected_tail_share);
  if (names) {
    const std::size_t K = p.n_classes();
    const auto nulls = static_cast<std::size_t>(std::count(codes.begin(), codes.begin() + std::ptrdiff_t(K), 0));
    const exlatent::NullModel model =
        null == "empirical" ? exlatent::NullModel::Empirical : exlatent::NullModel::Theoretical;
    py::list advice;
    for (const exlatent::NullAdvice& a : exlatent::null_fit_advice(fits, *names, model, nulls))
      advice.append(py::make_tuple(a.statement, a.remedy == exlatent::NullAdvice::Remedy::EmpiricalNull ? "empirical_null"
                                                : a.remedy == exlatent::NullAdvice::Remedy::TwoNullClasses
                                                    ? "two_null_classes"
                                                    : ""));
    d["advice"] = advice;
  }
  return d;
}

// A numpy view of one of the vectors `owner` holds, kept alive by it.
template <class T>
py::array view_of(const std::vector<T>& v, const py::handle& owner, std::vector<py::ssize_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<py::ssize_t>(v.size())};
  py::array_t<T> a(shape, v.data(), owner);
  a.attr("setflags")("write"_a = false);
  return a;
}

exlatent::Concordance concordance(const py::array& x, const py::dict& params, const py::object& signs,
                                  bool replication, unsigned threads) {
  const exlatent::Observations data = observations(x);
  const exlatent::Params p = params_of(params);
  exlatent::ConcordanceOptions options;
  options.sign_codes = answer_codes(signs, p.n_classes());
  options.replication = replication;
  options.threads = threads;
  py::gil_scoped_release nogil;
  return exlatent::concordance(data, p, options);
}

py::tuple simulate(std::size_t n_subjects, const py::dict& params, std::uint64_t seed) {
  const exlatent::Params p = params_of(params);
  exlatent::Simulation s;
  {
    py::gil_scoped_release nogil;
    s = exlatent::simulate(n_subjects, p, seed);
  }
  const auto N = static_cast<py::ssize_t>(s.n_subjects), J = static_cast<py::ssize_t>(s.n_dims);
  return py::make_tuple(owned(std::move(s.values), {N, J}), owned(std::move(s.patterns), {N, J}));
}

py::object optional_of(const std::optional<std::size_t>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

py::object optional_of(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

py::object optional_of(const std::optional<unsigned>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// Sets the Python error of `type_name` (of exlatent._errors) made with
// `kwargs`; falls back on the built-in `fallback` if that cannot be made.
void raise_typed(const char* type_name, PyObject* fallback, const char* message, const py::dict& kwargs) {
  try {
    const py::object type = py::module_::import("exlatent._errors").attr(type_name);
    const py::object error = type(message, **kwargs);
    PyErr_SetObject(type.ptr(), error.ptr());
  } catch (py::error_already_set&) {
    PyErr_SetString(fallback, message);
  }
}

void raise_invalid_input(const exlatent::InvalidInput& e) {
  const exlatent::InputPlace& at = e.place();
  py::dict kwargs;
  kwargs["field"] = at.field;
  kwargs["subject"] = optional_of(at.subject);
  kwargs["dimension"] = optional_of(at.dimension);
  kwargs["class_index"] = optional_of(at.class_index);
  kwargs["other_field"] = at.other_field;
  raise_typed("InvalidInputError", PyExc_ValueError, e.what(), kwargs);
}

void raise_resource_error(const exlatent::ResourceError& e) {
  const exlatent::ResourceShortfall& f = e.facts();
  py::dict kwargs;
  kwargs["resource"] = exlatent::resource_name(f.resource);
  kwargs["needed"] = optional_of(f.needed);
  kwargs["available"] = optional_of(f.available);
  kwargs["limit"] = f.limit;
  kwargs["job"] = f.job;
  kwargs["part"] = f.part;
  kwargs["field"] = f.field;
  kwargs["threads"] = optional_of(f.threads);
  kwargs["threads_that_fit"] = optional_of(f.threads_that_fit);
  kwargs["cause"] = f.cause;
  raise_typed("ResourceError", PyExc_MemoryError, e.what(), kwargs);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The exlatent C++ API (used by the exlatent package; see its documentation).";

  // The API's typed errors as the package's, with their fields: bad input
  // an InvalidInputError (a ValueError), a fit that cannot run here (memory,
  // threads, the trace stream) a ResourceError (a MemoryError).
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const exlatent::InvalidInput& e) {
      raise_invalid_input(e);
    } catch (const exlatent::ResourceError& e) {
      raise_resource_error(e);
    }
  });

  m.def("version", &exlatent::version);
  m.def("available_cpus", &exlatent::available_cpus);
  m.def("fit", &fit, "x"_a, "start"_a, "numerics"_a, "maximisation_first"_a, "signs"_a, "max_iter"_a, "tol"_a,
        "threads"_a, "background"_a, "starts"_a, "seed"_a, "keep_posterior"_a, "trace"_a,
        "start_posterior"_a, "progress"_a, "null"_a = std::string());
  m.def("evaluate", &evaluate, "x"_a, "params"_a, "numerics"_a, "signs"_a, "threads"_a, "summaries"_a,
        "keep_posterior"_a, "marginals"_a, "progress"_a = py::none());
  m.def("default_start", &default_start, "x"_a, "n_classes"_a, "signs"_a);
  m.def("fit_classes", &fit_classes, "x"_a, "classes"_a, "signs"_a, "numerics"_a, "max_iter"_a, "tol"_a,
        "threads"_a, "background"_a, "starts"_a, "seed"_a, "keep_posterior"_a, "null"_a, "progress"_a,
        "select"_a);
  m.def("choose_start", &choose_start, "x"_a, "n_classes"_a, "signs"_a, "numerics"_a, "background"_a, "null"_a,
        "tol"_a, "threads"_a);
  m.def("null_fit", &null_fit, "x"_a, "params"_a, "signs"_a, "threads"_a, "names"_a = py::none(),
        "null"_a = "");
  // A null with heavy tails: the class coded 0 repeated, and its start.
  m.def("null_mixture_signs", [](const std::vector<int>& class_signs, std::size_t n_null) {
    return exlatent::null_mixture_signs(class_signs, n_null);
  });
  m.def("spread_null_classes", [](const py::dict& params, const py::object& signs) {
    exlatent::Params p = params_of(params);
    exlatent::spread_null_classes(p, codes_of(signs).value_or(std::vector<int>{}));
    return dict_of(std::move(p));
  });
  m.def("diagonal_check",
        [](const py::array& x, const py::dict& params) {
          const exlatent::DiagonalCheck c = exlatent::diagonal_check(observations(x), params_of(params));
          py::dict out;
          out["mass"] = c.mass;
          out["split_subjects"] = c.split_subjects;
          out["poor_optimum"] = c.poor_optimum;
          out["statement"] = c.statement;
          return out;
        },
        "x"_a, "params"_a);
  // Concordance with an error rate: the API's result, its vectors as
  // read-only arrays that keep it alive.
  using exlatent::Concordance;
  py::class_<Concordance>(m, "Concordance")
      .def_property_readonly("up", [](py::object self) { return view_of(self.cast<const Concordance&>().up, self); })
      .def_property_readonly("down",
                             [](py::object self) { return view_of(self.cast<const Concordance&>().down, self); })
      .def_property_readonly("local_fdr",
                             [](py::object self) { return view_of(self.cast<const Concordance&>().local_fdr, self); })
      .def_property_readonly("direction",
                             [](py::object self) { return view_of(self.cast<const Concordance&>().direction, self); })
      .def_property_readonly("order",
                             [](py::object self) { return view_of(self.cast<const Concordance&>().order, self); })
      .def_property_readonly(
          "running_fdr", [](py::object self) { return view_of(self.cast<const Concordance&>().running_fdr, self); })
      .def_property_readonly("observed",
                             [](py::object self) { return view_of(self.cast<const Concordance&>().observed, self); })
      .def_property_readonly("replicated",
                             [](py::object self) -> py::object {
                               const Concordance& c = self.cast<const Concordance&>();
                               if (c.replicated.empty() || c.observed.empty()) return py::none();
                               const auto n = static_cast<py::ssize_t>(c.observed.size());
                               return view_of(c.replicated, self, {n, static_cast<py::ssize_t>(c.replicated.size()) / n});
                             })
      .def("list_size", &Concordance::list_size, "level"_a);
  m.def("concordance", &concordance, "x"_a, "params"_a, "signs"_a, "replication"_a, "threads"_a);
  m.def("ranked_list",
        [](const Reals& local_fdr, double level) {
          exlatent::RankedList r =
              exlatent::ranked_list(std::span<const double>(local_fdr.data(), local_fdr.size()), level);
          return py::make_tuple(owned(std::move(r.order)), owned(std::move(r.running_fdr)), r.size);
        },
        "local_fdr"_a, "level"_a);
  m.def("simulate", &simulate, "n_subjects"_a, "params"_a, "seed"_a);
  m.def("dimension_class_label", &exlatent::dimension_class_label, "dimension"_a, "class_index"_a);
  m.def("free_parameter_count",
        [](std::size_t K, std::size_t J, const py::object& signs, bool product) {
          return exlatent::free_parameter_count(
              K, J, codes_of(signs), product ? exlatent::Background::Product : exlatent::Background::Uniform);
        },
        "n_classes"_a, "n_dims"_a, "signs"_a, "product_background"_a);
  // Labels: the API's one labelling of classes and patterns, and its
  // default sign codes.
  m.def("default_class_signs", &exlatent::default_class_signs, "n_classes"_a);
  m.def("class_names",
        [](const py::dict& params, const py::object& signs, const std::vector<std::string>& user_names) {
          return exlatent::class_names(params_of(params), codes_of(signs), user_names);
        },
        "params"_a, "signs"_a, "user_names"_a = std::vector<std::string>{});
  m.def("pattern_names",
        [](const py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>& classes,
           const std::vector<std::string>& names) {
          if (classes.ndim() != 2) throw exlatent::InvalidInput("pattern_names: classes must be N x J");
          const auto n = static_cast<std::size_t>(classes.shape(0)), J = static_cast<std::size_t>(classes.shape(1));
          py::list out;
          for (std::size_t s = 0; s < n; ++s)
            out.append(exlatent::pattern_name(std::span<const std::uint16_t>(classes.data() + s * J, J), names));
          return out;
        },
        "classes"_a, "names"_a);
  m.def("pattern_count", &exlatent::pattern_count, "n_classes"_a, "n_dims"_a);
  m.def("delta_of_mass", &exlatent::delta_of_mass, "mass"_a, "n_classes"_a, "n_dims"_a);
  m.def("mass_of_delta", &exlatent::mass_of_delta, "delta"_a, "n_classes"_a, "n_dims"_a);
}
