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

py::dict fit(const py::array& x, const py::dict& start, const std::string& numerics, bool maximisation_first,
             const py::object& signs, int max_iter, double tol, unsigned threads, const std::string& background,
             int starts, std::uint64_t seed, bool keep_posterior, bool trace, const py::object& start_posterior,
             const py::object& progress) {
  const exlatent::Observations data = observations(x);
  const exlatent::Params first = params_of(start);
  exlatent::FitOptions options;
  options.numerics = numerics_of(numerics);
  options.order =
      maximisation_first ? exlatent::Order::MaximisationFirst : exlatent::Order::ExpectationFirst;
  options.sign_codes = codes_of(signs);
  options.max_iter = max_iter;
  options.tol = tol;
  options.threads = threads;
  options.background = background_of(background);
  options.starts = starts;
  options.seed = seed;
  options.keep_posterior = keep_posterior;
  options.trace = trace ? stdout : nullptr;
  Reals table;
  if (!start_posterior.is_none()) {
    table = Reals::ensure(start_posterior);
    if (!table) throw exlatent::InvalidInput("the starting posterior table must be an array of real numbers");
    options.start_posterior = {table.data(), static_cast<std::size_t>(table.size())};
  }
  // After every likelihood pass, on this thread: Python's pending signals
  // first (a KeyboardInterrupt becomes the exception that ends the fit),
  // then the caller's callback.
  options.progress = [&progress](const exlatent::Progress& p) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) progress(p.start, p.iteration, p.loglik);
  };

  exlatent::FitResult r;
  {
    py::gil_scoped_release nogil;
    r = exlatent::fit(data, first, options);
    if (options.trace != nullptr) std::fflush(options.trace);
  }
  const std::size_t N = data.n_subjects, J = data.n_dims, K = first.n_classes();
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
  py::list backgrounds;
  for (const auto& b : r.backgrounds)
    backgrounds.append(py::dict("background"_a = background_name(b.background), "loglik"_a = b.loglik,
                                "bic"_a = b.bic, "iterations"_a = b.iterations,
                                "ending"_a = ending_name(b.ending)));
  d["backgrounds"] = backgrounds;
  return d;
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
        "start_posterior"_a, "progress"_a);
  m.def("evaluate", &evaluate, "x"_a, "params"_a, "numerics"_a, "signs"_a, "threads"_a, "summaries"_a,
        "keep_posterior"_a, "marginals"_a, "progress"_a = py::none());
  m.def("default_start", &default_start, "x"_a, "n_classes"_a, "signs"_a);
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
