// The package's .Call routines over the C++ API.
//
// Each routine reads its R arguments and allocates every R result first,
// while no C++ object is alive (an R error or an allocation failure jumps
// out of the routine, which must not skip a destructor); then it runs the
// library in one noexcept function that writes straight into those results
// and turns every exception into a Report of plain data; the R code that
// called it turns a report into a condition. During a fit, R is entered only
// through console.hpp, inside R_ToplevelExec.
//
// R matrices are column-major, the library's arrays row-major: observations
// N x J, means, variances and sign codes J x K, the posterior table N x K^J.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console.hpp"
#include "exlatent/exlatent.hpp"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

// How a routine ended; R's code raises the matching condition.
enum Status { kDone = 0, kInvalidInput = 1, kResource = 2, kBreakdown = 3, kInterrupt = 4, kFailure = 5 };

// Fixed buffers and plain numbers, with nothing to destroy, so a failing R allocation may jump
// over a Report on the stack. The defaults mean success without facts: a body that runs to its end
// and sets nothing leaves kDone behind.
struct Report {
  int status = kDone;
  char message[4096] = "";
  int subject = 0;    // breakdown: the subject, from 1 (0: none)
  int iteration = 0;  // breakdown: the iteration
  char note[1024] = "";
  // The fields of an InvalidInput or a ResourceError ("" and 0 where none):
  // places counted from 1, as R counts; amounts NaN where unknown.
  char field[64] = "";
  // Like the other buffers here it is filled through set_text, which cuts what does not fit, so a
  // long name arrives shortened but terminated.
  char other_field[64] = "";
  int at_subject = 0, at_dimension = 0, at_class = 0;
  char resource[32] = "";
  // NaN rather than 0 marks an unknown amount, because 0 available can be a real answer.
  // error_facts turns NaN into NA for R.
  double needed = NAN, available = NAN;
  char limit[256] = "";
  char job[32] = "";
  char part[32] = "";
  int threads = 0, threads_that_fit = 0;
};

// Derived from nothing and carrying no text, so the std::exception handler in guarded cannot take
// it. The progress callbacks throw it to leave a running library call, and guarded records it as
// kInterrupt.
struct Interrupted {};

// An evaluation's progress callback, after every round of subjects on the
// calling thread: an interrupt the user asked for ends the evaluation.
void check_interrupt(const exlatent::EvaluationProgress&) {
  // A C++ exception is thrown here instead of letting R jump, so that the stack is unwound and the
  // destructors of vectors in use run on the way to guarded.
  if (exlatent_r::interrupt_pending()) throw Interrupted{};
}

// Copies at most room - 1 characters and then terminates, so room must be at least 1. With room
// 32, a text of 40 characters keeps its first 31. It allocates nothing and throws nothing, which
// lets the catch handlers of guarded call it.
void set_text(char* to, std::size_t room, const char* text) {
  const std::size_t n = std::min(room - 1, std::strlen(text));
  std::memcpy(to, text, n);
  to[n] = '\0';
}

// Turns an optional index from 0 into R's count from 1: index 0 gives 1, index 41 gives 42. An
// empty value gives 0, which error_facts later shows as NA. An index of INT_MAX or more also gives
// 0, since adding 1 to it would overflow an int.
int from_one(const std::optional<std::size_t>& v) {
  return v && *v < static_cast<std::size_t>(std::numeric_limits<int>::max()) ? static_cast<int>(*v) + 1 : 0;
}

// Called from a catch handler in guarded. The strings are copied into the report's own buffers
// because the exception object is gone once the handler ends.
void set_facts(Report& report, const exlatent::InvalidInput& e) {
  const exlatent::InputPlace& at = e.place();
  set_text(report.field, sizeof report.field, at.field.c_str());
  set_text(report.other_field, sizeof report.other_field, at.other_field.c_str());
  report.at_subject = from_one(at.subject);
  report.at_dimension = from_one(at.dimension);
  report.at_class = from_one(at.class_index);
}

// The counterpart for resource errors. It shares `field` with the InvalidInput version, while the
// place numbers and `other_field` keep their empty defaults.
void set_facts(Report& report, const exlatent::ResourceError& e) {
  const exlatent::ResourceShortfall& f = e.facts();
  set_text(report.resource, sizeof report.resource, exlatent::resource_name(f.resource));
  set_text(report.field, sizeof report.field, f.field.c_str());
  // An absent amount becomes NaN, which keeps "unknown" apart from a known amount of 0.
  report.needed = f.needed.value_or(NAN);
  report.available = f.available.value_or(NAN);
  set_text(report.limit, sizeof report.limit, f.limit.c_str());
  set_text(report.job, sizeof report.job, f.job.c_str());
  set_text(report.part, sizeof report.part, f.part.c_str());
  // Capped at 2^30 while still unsigned, so that the conversion to int cannot go out of range. An
  // absent count becomes 0, the report's sign for "none".
  report.threads = static_cast<int>(std::min<unsigned>(f.threads.value_or(0), 1u << 30));
  report.threads_that_fit = static_cast<int>(std::min<unsigned>(f.threads_that_fit.value_or(0), 1u << 30));
}

// Runs body, turning every exception into the report.
template <class Body>
void guarded(Report& report, Body body) noexcept {
  // The first matching handler wins, so the specific ones stand ahead of std::exception:
  // std::bad_alloc derives from it and would otherwise end as kFailure. The function is noexcept,
  // so nothing can travel on into R's C code. A body may also set the status itself and return
  // normally, as the numerical breakdowns do.
  try {
    body();
  } catch (const Interrupted&) {
    // No message is stored; the status alone tells the R side what happened.
    report.status = kInterrupt;
  } catch (const exlatent::InvalidInput& e) {
    report.status = kInvalidInput;
    set_text(report.message, sizeof report.message, e.what());
    set_facts(report, e);
  } catch (const exlatent::ResourceError& e) {
    report.status = kResource;
    set_text(report.message, sizeof report.message, e.what());
    set_facts(report, e);
  } catch (const std::bad_alloc&) {
    report.status = kResource;
    // A fixed text instead of e.what(), whose wording for std::bad_alloc is left to the standard
    // library. No facts are set, so the amounts stay NaN and reach R as NA.
    set_text(report.message, sizeof report.message, "not enough memory");
  } catch (const std::exception& e) {
    report.status = kFailure;
    set_text(report.message, sizeof report.message, e.what());
  } catch (...) {
    report.status = kFailure;
    set_text(report.message, sizeof report.message, "unknown failure");
  }
}

// ---- reading R arguments (before any C++ object exists) ----

SEXP element(SEXP list, const char* name) {
  // A linear search by name in which the first match wins. A name that is absent and an element
  // that is NULL both come back as R_NilValue; the optional readers below depend on that, and the
  // strict ones refuse it through their type test.
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

SEXP reals(SEXP list, const char* name, R_xlen_t size) {
  SEXP v = element(list, name);
  // The exact type is demanded and nothing is coerced: coercion would allocate a new vector that
  // needs protecting, whereas the pointers taken from v refer to memory the caller's list already
  // keeps alive. The error jumps out, so this may run only while no C++ object with a destructor
  // exists.
  if (TYPEOF(v) != REALSXP || Rf_xlength(v) != size)
    Rf_error("internal: %s must be %lld doubles", name, static_cast<long long>(size));
  return v;
}

SEXP optional_reals(SEXP list, const char* name, R_xlen_t size) {
  // Absent or NULL means "not given"; a value that is present must still pass the full type and
  // length test of reals().
  return element(list, name) == R_NilValue ? R_NilValue : reals(list, name, size);
}

int integer(SEXP list, const char* name) {
  SEXP v = element(list, name);
  // NA_INTEGER is an ordinary int value to C++, so it is refused here rather than being taken for
  // a very negative setting further on.
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
    Rf_error("internal: %s must be one integer", name);
  return INTEGER(v)[0];
}

// Tests type and length only. NA and NaN pass through, so a caller that needs a real number has to
// test for it, as table_columns does.
double real(SEXP list, const char* name) { return REAL(reals(list, name, 1))[0]; }

bool flag(SEXP list, const char* name) {
  SEXP v = element(list, name);
  // An R logical has three states and is stored as an int; NA is refused so that the conversion to
  // bool below has one meaning.
  if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
    Rf_error("internal: %s must be TRUE or FALSE", name);
  return LOGICAL(v)[0] != 0;
}

// A view of an R matrix, column-major as R holds it. It owns nothing, and the values stay valid
// while the R object is an argument of the running .Call.
struct Table {
  const double* values;
  std::size_t n_subj, n_dim;
};

Table observations(SEXP x) {
  // An integer matrix is refused too, because REAL() may be used on doubles alone.
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("internal: x must be a double matrix");
  return {REAL(x), static_cast<std::size_t>(Rf_nrows(x)), static_cast<std::size_t>(Rf_ncols(x))};
}

// The parameters as R holds them: pi_diag (K), delta, nondiagonal_mass (or
// NULL), mu and sigma2 (J x K matrices), background_weights (K, or NULL).
struct RParams {
  // These pointers lead straight into R's vectors, so nothing is copied until library_params runs
  // inside guarded. That also keeps the struct trivially destructible, as it must be while R can
  // still jump.
  const double* pi_diag;
  double delta;
  // Tells a mass that was given from a missing one; when false, `mass` is a placeholder 0.0 that
  // library_params does not read.
  bool has_mass;
  double mass;
  const double* mu;
  const double* sigma2;
  const double* background;  // nullptr: none
  std::size_t n_class, n_dim;
};

// The number of classes comes from the length of pi_diag and the number of dimensions from the
// caller; the other vectors are then held to these two. For 3 classes and 2 dimensions mu and
// sigma2 must have 6 values each, and background_weights, when given, 3.
RParams read_params(SEXP p, std::size_t n_dim) {
  SEXP pi = element(p, "pi_diag");
  if (TYPEOF(pi) != REALSXP || Rf_xlength(pi) < 1) Rf_error("internal: pi_diag must be doubles");
  const std::size_t k = static_cast<std::size_t>(Rf_xlength(pi));
  const R_xlen_t cells = static_cast<R_xlen_t>(k * n_dim);
  // Both optional parts are looked up before the aggregate is built, since each is needed twice
  // there: once for the test against NULL and once for its data.
  SEXP mass = optional_reals(p, "nondiagonal_mass", 1);
  SEXP bg = optional_reals(p, "background_weights", static_cast<R_xlen_t>(k));
  return {REAL(pi), real(p, "delta"), mass != R_NilValue, mass != R_NilValue ? REAL(mass)[0] : 0.0,
          REAL(reals(p, "mu", cells)), REAL(reals(p, "sigma2", cells)),
          bg != R_NilValue ? REAL(bg) : nullptr, k, n_dim};
}

// J x K sign codes, or nullptr for none.
const int* read_codes(SEXP control, std::size_t cells) {
  SEXP v = element(control, "sign_codes");
  if (v == R_NilValue) return nullptr;
  // The length is checked against cells = J * K, but not the shape: the codes are read as a
  // column-major J x K matrix whatever dimensions the R object carries.
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != static_cast<R_xlen_t>(cells))
    Rf_error("internal: sign_codes must be %lld integers", static_cast<long long>(cells));
  return INTEGER(v);
}

// ---- results (allocated before the library runs) ----

// A named list of results. Its members are trivially destructible: an R
// allocation that fails jumps out of the routine that holds it.
template <std::size_t N>
class Results {
 public:
  // The list is protected here and stays so until release(). The names vector is attached before
  // it is filled, so it is reachable from the protected list while Rf_mkChar allocates. The
  // elements start as NULL, and a result that is not asked for stays NULL in R.
  explicit Results(const std::array<const char*, N>& names) : names_(names) {
    list_ = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(N)));
    SEXP n = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(N));
    Rf_setAttrib(list_, R_NamesSymbol, n);
    for (std::size_t i = 0; i < N; ++i) SET_STRING_ELT(n, static_cast<R_xlen_t>(i), Rf_mkChar(names_[i]));
  }
  // Unprotects the list and hands it over.
  SEXP release() {
    // Balances the one PROTECT of the constructor. UNPROTECT pops the top of R's stack, so
    // anything protected later must already be released, and the caller must return the list
    // without allocating again.
    UNPROTECT(1);
    return list_;
  }

  // Allocates and hands out a pointer into the list's own vector, which the library part then
  // writes through. R does not clear new numeric vectors, so the NA fill is what R sees wherever a
  // run was refused or stopped before reaching a value.
  double* reals(const char* name, R_xlen_t n, double fill = NA_REAL) {
    SEXP v = set(name, Rf_allocVector(REALSXP, n));
    std::fill_n(REAL(v), n, fill);
    return REAL(v);
  }
  // Rf_allocMatrix takes its dimensions as int, so a column count that can grow large has to be
  // checked beforehand, as table_columns does for K^J. The number of cells is computed as R_xlen_t
  // and may exceed INT_MAX.
  double* real_matrix(const char* name, R_xlen_t rows, R_xlen_t cols) {
    SEXP v = set(name, Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)));
    std::fill_n(REAL(v), rows * cols, NA_REAL);
    return REAL(v);
  }
  // The integer counterpart of reals(); NA_INTEGER marks the entries a run did not fill.
  int* integers(const char* name, R_xlen_t n) {
    SEXP v = set(name, Rf_allocVector(INTSXP, n));
    std::fill_n(INTEGER(v), n, NA_INTEGER);
    return INTEGER(v);
  }
  // Used for the class patterns, whose cells stay NA when no summaries are written.
  int* integer_matrix(const char* name, R_xlen_t rows, R_xlen_t cols) {
    SEXP v = set(name, Rf_allocMatrix(INTSXP, static_cast<int>(rows), static_cast<int>(cols)));
    std::fill_n(INTEGER(v), rows * cols, NA_INTEGER);
    return INTEGER(v);
  }
  void text(const char* name, const char* value) { set(name, Rf_mkString(value)); }
  // Puts an R value made by the caller in place (before anything else is
  // allocated) and returns it.
  SEXP put(const char* name, SEXP value) { return set(name, value); }
  // Called once the library part is over. Each line allocates in R and so may jump, which is
  // harmless at this point because the report is plain data and the library's objects are gone.
  void report(const Report& r) {
    *integers("status", 1) = r.status;
    // An empty string when nothing went wrong, so R finds a character value here whatever the
    // status.
    text("message", r.message);
    *integers("breakdown_subject", 1) = r.subject;
    *integers("breakdown_iteration", 1) = r.iteration;
    if (r.status == kInvalidInput || r.status == kResource) error_facts(r);
  }

 private:
  // The error's fields, as the list `error` (which results() adds to every
  // list): each element is put in place before the next is allocated.
  void error_facts(const Report& r) {
    // The order matters: the calls to put() below address these names by position, 0 to 12, so a
    // new field needs both a name here and a put with the matching index.
    static constexpr std::array<const char*, 13> names = {
        "field",  "other_field", "subject", "dimension", "class",   "resource",        "needed",
        "available", "limit",    "job",     "part",      "threads", "threads_that_fit"};
    SEXP facts = set("error", Rf_allocVector(VECSXP, static_cast<R_xlen_t>(names.size())));
    SEXP n = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size()));
    Rf_setAttrib(facts, R_NamesSymbol, n);
    for (std::size_t i = 0; i < names.size(); ++i) SET_STRING_ELT(n, static_cast<R_xlen_t>(i), Rf_mkChar(names[i]));
    const auto put = [&](std::size_t i, SEXP value) { SET_VECTOR_ELT(facts, static_cast<R_xlen_t>(i), value); };
    // The report counts from 1 with 0 for "none", so 0 becomes NA and 3 stays 3.
    const auto count = [](int v) { return Rf_ScalarInteger(v > 0 ? v : NA_INTEGER); };
    // A plain NaN is replaced by R's NA_real_, which R code can tell apart from a computed NaN.
    const auto amount = [](double v) { return Rf_ScalarReal(std::isnan(v) ? NA_REAL : v); };
    put(0, Rf_mkString(r.field));
    put(1, Rf_mkString(r.other_field));
    put(2, count(r.at_subject));
    put(3, count(r.at_dimension));
    put(4, count(r.at_class));
    put(5, Rf_mkString(r.resource));
    put(6, amount(r.needed));
    put(7, amount(r.available));
    put(8, Rf_mkString(r.limit));
    put(9, Rf_mkString(r.job));
    put(10, Rf_mkString(r.part));
    put(11, count(r.threads));
    put(12, count(r.threads_that_fit));
  }

 public:

 private:
  // Storing the value in the protected list is what keeps it from being collected, so no PROTECT
  // is needed for the single results. That holds only if nothing is allocated between making a
  // value and passing it here.
  SEXP set(const char* name, SEXP value) {
    for (std::size_t i = 0; i < N; ++i)
      if (std::strcmp(names_[i], name) == 0) {
        SET_VECTOR_ELT(list_, static_cast<R_xlen_t>(i), value);
        return value;
      }
    // Reached when a routine uses a name it did not pass to results(). Rf_error does not return,
    // which is why no value follows.
    Rf_error("internal: no result %s", name);
  }
  std::array<const char*, N> names_;
  SEXP list_;
};

// The list of `names`, and `error`: the fields of a refusal (NULL unless
// the report is one).
template <class... Names>
Results<sizeof...(Names) + 1> results(Names... names) {
  // The size is deduced from the arguments: four names give a Results<5>, the fifth being "error".
  // String literals are expected, since the list keeps the pointers and not copies.
  return Results<sizeof...(Names) + 1>({names..., "error"});
}

// ---- conversions (inside the noexcept parts) ----

std::vector<double> row_major(const double* column_major, std::size_t rows, std::size_t cols) {
  // For 2 rows and 3 columns, the input {1, 4, 2, 5, 3, 6} becomes {1, 2, 3, 4, 5, 6}: the cell r
  // = 1, c = 0 is read at 1 and stored at 1 * 3 + 0 = 3. The vector may throw on allocation, so
  // this is called inside guarded bodies.
  std::vector<double> out(rows * cols);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < rows; ++r) out[r * cols + c] = column_major[r + rows * c];
  return out;
}

template <class T, class U>
void to_column_major(std::span<const T> row_major_values, std::size_t rows, std::size_t cols, U* out) {
  // The inverse of row_major, writing into memory that already has rows * cols cells. U follows
  // the destination, so 16-bit class numbers are widened to R's int on the way.
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[r + rows * c] = static_cast<U>(row_major_values[r * cols + c]);
}

// Makes the library's own copy of the parameters, which costs allocations that can throw; hence it
// is called within a guarded body and not while R arguments are being read.
exlatent::Params library_params(const RParams& p) {
  exlatent::Params q;
  q.pi_diag.assign(p.pi_diag, p.pi_diag + p.n_class);
  q.delta = p.delta;
  // Left unset when R passed NULL, so that the library sees a missing mass and not a mass of 0.
  if (p.has_mass) q.nondiagonal_mass = p.mass;
  q.mu = row_major(p.mu, p.n_dim, p.n_class);
  q.sigma2 = row_major(p.sigma2, p.n_dim, p.n_class);
  // Without weights the vector stays empty, which is how Params shows that there are none.
  if (p.background != nullptr) q.background_weights.assign(p.background, p.background + p.n_class);
  return q;
}

std::optional<std::vector<int>> library_codes(const int* codes, std::size_t n_dim, std::size_t n_class) {
  // NULL in R becomes "no codes", which is not the same as a vector of zeros: a 0 is itself a
  // code, that of a null class.
  if (codes == nullptr) return std::nullopt;
  std::vector<int> out(n_dim * n_class);
  // The same transposition as row_major, for int. With J = 2 and K = 3, the code of dimension 1
  // and class 0 is read at 1 + 2 * 0 = 1 and stored at 1 * 3 + 0 = 3.
  for (std::size_t j = 0; j < n_dim; ++j)
    for (std::size_t k = 0; k < n_class; ++k) out[j * n_class + k] = codes[j + n_dim * k];
  return out;
}

// Where the per-subject answers go: the most probable pattern (N x J,
// classes from 0), its posterior, the diagonal posteriors (N x K), the
// per-dimension posteriors (N x J*K, columns dimension by dimension) and the
// table (N x K^J), each nullptr when not wanted.
struct Answers {
  // These pointers borrow memory of vectors held by a Results list, so they are valid until that
  // list is released and collected. The first three are filled by write_summaries without a null
  // test; `marginals` and `table` are optional and tested by the run functions.
  int* pattern = nullptr;
  double* best_posterior = nullptr;
  double* diagonal = nullptr;
  double* marginals = nullptr;
  double* table = nullptr;
};

void write_summaries(const exlatent::SubjectSummaries& s, std::size_t n, std::size_t j, std::size_t k,
                     const Answers& a) {
  // The size of best_pattern stands for all three summaries. When it does not match, nothing is
  // copied and the NA fill remains in R.
  if (s.best_pattern.size() != n * j) return;  // no summaries (no iteration ran)
  // Classes keep the library's numbering from 0 here, unlike the subject numbers and ranks in this
  // interface, which are shifted to start at 1.
  to_column_major(std::span<const std::uint16_t>(s.best_pattern), n, j, a.pattern);
  std::copy(s.best_posterior.begin(), s.best_posterior.end(), a.best_posterior);
  to_column_major(std::span<const double>(s.diagonal_posterior), n, k, a.diagonal);
}

// The per-dimension posteriors at `params`, by the factorised engine, block
// by block into the host's matrix.
void write_marginals(const exlatent::Observations& data, const exlatent::Params& params, unsigned threads,
                     double* out) {
  // A separate evaluation in which the factorised numerics are set outright, so the marginals of
  // an exact fit come by this route as well. It runs inside the caller's guarded body and lets its
  // exceptions pass.
  const std::size_t n = data.n_subjects, J = data.n_dims, K = params.n_classes();
  exlatent::EvaluationOptions options;
  options.numerics = exlatent::Numerics::Factorised;
  options.threads = threads;
  // Each call brings `count` subjects from `first` on, J * K values per subject. Column c is j * K
  // + k: with K = 3, dimension 1 and class 2 land in column 5. The values go directly to R's
  // column-major matrix, so no second N x J*K array is held in between.
  options.dimension_posteriors = [&](std::size_t first, std::size_t count, std::span<const double> values) {
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t c = 0; c < J * K; ++c) out[(first + i) + n * c] = values[i * J * K + c];
  };
  options.progress = check_interrupt;
  const exlatent::Evaluation e = exlatent::posterior(data, params, options);
  // A breakdown here is raised as InvalidInput, so the routine ends with kInvalidInput, although
  // the results written earlier are already in place.
  if (e.breakdown) throw exlatent::InvalidInput(e.breakdown->what);
}

void write_params(const exlatent::Params& p, double* pi_diag, double* delta, double* mass, double* log10_delta,
                  double* mu, double* sigma2, double* background) {
  // The sizes are taken from the parameters themselves, so the destinations must have been
  // allocated for the same J and K.
  const std::size_t K = p.n_classes(), J = p.n_dims();
  std::copy(p.pi_diag.begin(), p.pi_diag.end(), pi_diag);
  *delta = p.delta;
  *mass = p.mass();
  *log10_delta = p.log10_delta();
  // Means and variances go back to R's J x K layout, the reverse of what library_params did on the
  // way in.
  to_column_major(std::span<const double>(p.mu), J, K, mu);
  to_column_major(std::span<const double>(p.sigma2), J, K, sigma2);
  // A null destination means the caller reports no weights. When the size is not K, the vector
  // keeps its NA fill, so R can tell absent weights from weights of 0.
  if (background != nullptr && p.background_weights.size() == K)
    std::copy(p.background_weights.begin(), p.background_weights.end(), background);
}

int ending_code(exlatent::Ending e) {
  // There is no default branch, so a compiler can warn when an enumerator is added. The return
  // after the switch serves a value outside the three and reports it as a breakdown.
  switch (e) {
    case exlatent::Ending::Converged: return 0;
    case exlatent::Ending::IterationCap: return 1;
    case exlatent::Ending::NumericalBreakdown: return 2;
  }
  return 2;
}

// ---- the fit ----

struct FitInput {
  // Everything a fit needs, as numbers and borrowed pointers. The routine fills it while R may
  // still jump, so it must stay free of members with destructors; vectors and options are built
  // later, in run_fit.
  Table x;
  RParams start;
  bool factorised, maximisation_first, keep_posterior, marginals, trace;
  int background;  // 0 uniform, 1 product, 2 both (the lower BIC kept)
  bool empirical_null;  // the null class fitted on each dimension
  const int* codes;
  int max_iter, starts;
  // R has no 64-bit integer type, so the seed travels as a double, which holds whole numbers
  // exactly up to 2^53.
  double tol, seed;
  unsigned threads;
  const double* start_posterior;  // N x K^J, column-major, or nullptr
  std::size_t n_pattern;          // K^J when a table is read or written, else 0
  // The length of R's history vector, fixed before the fit because nothing can be allocated in R
  // while the library runs.
  std::size_t history_capacity;
};

struct FitOutput {
  // Destinations inside the protected results list. The list must not be released until run_fit
  // has returned.
  double *pi_diag, *delta, *mass, *log10_delta, *mu, *sigma2, *background;
  double *loglik, *history, *bic, *aic, *icl;
  int *poor_optimum, *split_subjects;  // exlatent::diagonal_check of the fit
  int *history_length, *iterations, *converged, *ending, *n_free, *threads;
  double* start_loglik;
  int *start_iterations, *start_ending;
  // The prior kept (0 uniform, 1 product) and, with both, each one's fit.
  int* background_kept;
  // Two entries each when both priors are fitted, otherwise vectors of length 0 that must not be
  // written.
  double *background_loglik, *background_bic;
  int *background_iterations, *background_ending;
  Answers answers;
};

// The whole C++ part of a fit: inputs are converted to row-major, the library runs, and its
// results are copied into R's vectors. All objects with destructors live inside the lambda, so
// they are gone when the routine goes back to allocating in R.
void run_fit(const FitInput& in, const FitOutput& out, Report& report) noexcept {
  guarded(report, [&] {
    const std::size_t N = in.x.n_subj, J = in.x.n_dim, K = in.start.n_class;
    // This copy must outlive `data` and each call that uses it, so it is declared first and at the
    // outermost level of the body.
    const std::vector<double> values = row_major(in.x.values, N, J);
    const exlatent::Observations data{values, N, J};
    exlatent::FitOptions options;
    options.numerics = in.factorised ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact;
    options.order = in.maximisation_first ? exlatent::Order::MaximisationFirst : exlatent::Order::ExpectationFirst;
    options.max_iter = in.max_iter;
    options.tol = in.tol;
    options.sign_codes = library_codes(in.codes, J, K);
    options.threads = in.threads;
    options.background = in.background == 2   ? exlatent::Background::Both
                         : in.background == 1 ? exlatent::Background::Product
                                              : exlatent::Background::Uniform;
    options.null = in.empirical_null ? exlatent::NullModel::Empirical : exlatent::NullModel::Theoretical;
    options.keep_posterior = in.keep_posterior;
    options.starts = in.starts;
    // The fraction of a non-whole seed is dropped by this conversion, and the value must be
    // non-negative and within 64 bits to have a defined result.
    options.seed = static_cast<std::uint64_t>(in.seed);
    // Declared outside the if, so the converted table is still alive when fit() runs, whether the
    // options copy it or merely refer to it.
    std::vector<double> table;
    if (in.start_posterior != nullptr) {
      table = row_major(in.start_posterior, N, in.n_pattern);
      options.start_posterior = table;
    }
    // Lives in this scope because the progress callback and the trace option both refer to it
    // during the fit. It is used for exact numerics; the factorised trace is formatted line by
    // line in the callback instead.
    std::optional<exlatent_r::ConsoleStream> console;
    if (in.trace && !in.factorised) {
      console.emplace();
      // Ends the fit before it starts, as kResource, rather than running without the trace that
      // was asked for.
      if (console->stream() == nullptr) throw exlatent::ResourceError("no temporary file for the trace");
      options.trace = console->stream();
    }
    const int n_starts = in.starts;
    options.progress = [&](const exlatent::Progress& p) {
      if (console) {
        // With a console stream, the text was written by the library and is passed on here at each
        // progress call. A false return ends the fit as an interrupt.
        if (!console->pump()) throw Interrupted{};
      } else if (in.trace) {
        char line[128];
        // The start is named only when there are several, counted from 1. The longest line takes
        // about 75 characters, so it fits the buffer and n is the length actually written.
        const int n = n_starts > 1 ? std::snprintf(line, sizeof line, "start %d  iteration %d  log-likelihood %.10g\n",
                                                   p.start + 1, p.iteration, p.loglik)
                                   : std::snprintf(line, sizeof line, "iteration %d  log-likelihood %.10g\n",
                                                   p.iteration, p.loglik);
        if (!exlatent_r::console_write(line, static_cast<std::size_t>(n))) throw Interrupted{};
      }
      // Tested at each progress call even without a trace, so a silent fit can be interrupted too.
      if (exlatent_r::interrupt_pending()) throw Interrupted{};
    };

    const exlatent::FitResult r = exlatent::fit(data, exlatent::Params(library_params(in.start)), options);
    // Passes on what was traced after the last progress call. The result is ignored, so an
    // interrupt at this point does not throw away a finished fit.
    if (console) console->pump();

    // Exact numerics fit delta; the mass they return may still be the
    // start's, so it is taken from delta here.
    exlatent::Params fitted = r.params;
    // Works on the copy, since `r` is still needed as returned. With the mass unset, mass() in
    // write_params has to work from delta; for factorised numerics the fitted mass is kept.
    if (!in.factorised) fitted.nondiagonal_mass.reset();
    write_params(fitted, out.pi_diag, out.delta, out.mass, out.log10_delta, out.mu, out.sigma2,
                 out.background);
    *out.loglik = r.loglik;
    // Keeps the first entries and reports how many. With a capacity of 100 and 12 entries, 12 are
    // copied and the other 88 stay NA; history_length is 12, so R knows where to cut.
    const std::size_t kept = std::min(r.loglik_history.size(), in.history_capacity);
    std::copy_n(r.loglik_history.begin(), kept, out.history);
    *out.history_length = static_cast<int>(kept);
    *out.iterations = r.iterations;
    *out.converged = r.converged ? 1 : 0;
    *out.ending = ending_code(r.ending);
    *out.n_free = static_cast<int>(r.n_free_parameters);
    *out.bic = r.bic;
    *out.aic = r.aic;
    *out.threads = static_cast<int>(r.threads);
    // These figures cost further passes over the data and are taken only from a fit that ended
    // properly. After a breakdown icl, poor_optimum and split_subjects stay NA.
    if (!r.breakdown) {
      *out.icl = exlatent::model_row(data, r, in.threads).icl;
      // Uses the parameters as the library returned them, not the copy whose mass was reset.
      const exlatent::DiagonalCheck check = exlatent::diagonal_check(data, r.params);
      *out.poor_optimum = check.poor_optimum ? 1 : 0;
      *out.split_subjects = static_cast<int>(std::min<std::size_t>(check.split_subjects, INT_MAX));
    }
    *out.background_kept = r.background == exlatent::Background::Product ? 1 : 0;
    // The bound of 2 matches the length exlatent_r_fit gives these vectors when both priors are
    // requested.
    for (std::size_t i = 0; i < r.backgrounds.size() && i < 2; ++i) {
      out.background_loglik[i] = r.backgrounds[i].loglik;
      out.background_bic[i] = r.backgrounds[i].bic;
      out.background_iterations[i] = r.backgrounds[i].iterations;
      out.background_ending[i] = ending_code(r.backgrounds[i].ending);
    }
    // Copied ahead of the breakdown test, so the note on threads reaches R for broken fits as
    // well.
    set_text(report.note, sizeof report.note, r.threads_note.c_str());
    // Bounded by the number of starts requested, which is the length of the three R vectors;
    // entries without a recorded start stay NA.
    for (std::size_t i = 0; i < r.starts.size() && i < static_cast<std::size_t>(n_starts); ++i) {
      out.start_loglik[i] = r.starts[i].loglik;
      out.start_iterations[i] = r.starts[i].iterations;
      out.start_ending[i] = ending_code(r.starts[i].ending);
    }
    // A breakdown comes back as a value, not an exception. The parameters, log-likelihood and
    // history reached so far are already written at this point, so R receives them together with
    // the status, while the per-subject answers below stay NA.
    if (r.breakdown) {
      report.status = kBreakdown;
      set_text(report.message, sizeof report.message, r.breakdown->what.c_str());
      // Shifted to count from 1, leaving 0 free to mean that no single subject was to blame.
      report.subject = r.breakdown->subject ? static_cast<int>(*r.breakdown->subject) + 1 : 0;
      report.iteration = r.breakdown->iteration;
      return;
    }
    write_summaries(r.subjects, N, J, K, out.answers);
    // The size test keeps the copy from reading past a table that the library did not fill; the R
    // matrix then keeps its NA values.
    if (out.answers.table != nullptr && r.posterior.size() == N * in.n_pattern)
      to_column_major(std::span<const double>(r.posterior), N, in.n_pattern, out.answers.table);
    // Done last, since it is a second evaluation that can be interrupted or fail; the fit's own
    // results are in place by then. It uses `fitted`, the same parameters that R receives.
    if (out.answers.marginals != nullptr) write_marginals(data, fitted, in.threads, out.answers.marginals);
  });
}

// Whether the fit can run here, as fit() plans it, before anything of its
// size is allocated (a kept table is counted).
void plan(const FitInput& in, Report& report) noexcept {
  // Only the sizes and the options set here take part; neither data nor start values are touched.
  // A plan that cannot be met throws, and guarded turns that into the report exlatent_r_fit looks
  // at.
  guarded(report, [&] {
    exlatent::FitOptions options;
    options.numerics = in.factorised ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact;
    options.keep_posterior = in.keep_posterior;
    options.threads = in.threads;
    options.starts = in.starts;
    exlatent::plan_fit(in.x.n_subj, in.x.n_dim, in.start.n_class, options);
  });
}

// A report alone, for a routine that stopped before its results.
SEXP report_only(const Report& report) {
  // A short list with the four status names and `error`. R code must look at the status before it
  // reads any result, because the elements of a full fit do not exist in this one.
  auto res = results("status", "message", "breakdown_subject", "breakdown_iteration");
  res.report(report);
  return res.release();
}

// ---- evaluation at fixed parameters ----

struct EvalInput {
  // The smaller counterpart of FitInput, for parameters that are taken as given. It too holds
  // borrowed pointers and plain values.
  Table x;
  RParams params;
  bool factorised, keep_posterior;
  const int* codes;
  unsigned threads;
  std::size_t n_pattern;
};

// Follows the same pattern as run_fit, without console output: convert, evaluate once, copy out.
// The four destinations belong to the routine's results list.
void run_posterior(const EvalInput& in, double* loglik, double* subject_loglik, const Answers& a,
                   Report& report) noexcept {
  guarded(report, [&] {
    const std::size_t N = in.x.n_subj, J = in.x.n_dim, K = in.params.n_class;
    const std::vector<double> values = row_major(in.x.values, N, J);
    const exlatent::Observations data{values, N, J};
    const exlatent::Params params = library_params(in.params);
    exlatent::EvaluationOptions options;
    options.numerics = in.factorised ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact;
    options.sign_codes = library_codes(in.codes, J, K);
    options.threads = in.threads;
    options.keep_posterior = in.keep_posterior;
    options.progress = check_interrupt;
    const exlatent::Evaluation e = exlatent::posterior(data, params, options);
    // Returns before the log-likelihood is written, so every numeric result stays NA. There is no
    // iteration to name, and the report keeps its 0.
    if (e.breakdown) {
      report.status = kBreakdown;
      set_text(report.message, sizeof report.message, e.breakdown->what.c_str());
      report.subject = e.breakdown->subject ? static_cast<int>(*e.breakdown->subject) + 1 : 0;
      return;
    }
    *loglik = e.loglik;
    // The two engines return different quantities: the factorised one gives logarithms, the exact
    // one likelihoods whose logarithm is taken here. R therefore gets logarithms either way; an
    // exact likelihood of 0 becomes -Inf.
    for (std::size_t s = 0; s < N; ++s)
      subject_loglik[s] = in.factorised ? e.subject_loglik[s] : std::log(e.subject_likelihood[s]);
    write_summaries(e.subjects, N, J, K, a);
    // Two conditions, because a table may be unwanted (null destination) or not delivered in the
    // expected size; in the second case the matrix stays NA.
    if (a.table != nullptr && e.posterior.size() == N * in.n_pattern)
      to_column_major(std::span<const double>(e.posterior), N, in.n_pattern, a.table);
    // A second run over the data for the marginals, after the answers above are already stored.
    if (a.marginals != nullptr) write_marginals(data, params, in.threads, a.marginals);
  });
}

R_xlen_t table_columns(SEXP control, std::size_t n_subj) {
  // K^J arrives as a double, since it can exceed the range of an int long before it is refused
  // here.
  const double p = real(control, "n_pattern");
  // Writing the first test as !(p >= 1) also refuses NaN. The other two bound the total number of
  // cells and the column count, which R stores as an int. On 64-bit R, where R_XLEN_T_MAX is 2^52,
  // the cell bound is the tighter one from about 2.1 million subjects (2^21) on.
  if (!(p >= 1) || p > static_cast<double>(R_XLEN_T_MAX) / static_cast<double>(n_subj) || p > INT_MAX)
    Rf_error("the posterior table of %lld subjects x %.0f patterns is too large for an R matrix",
             static_cast<long long>(n_subj), p);
  return static_cast<R_xlen_t>(p);
}

// Strings the library made, copied to plain memory, so that making R
// strings of them (which may jump) skips no destructor: on such a jump only
// this memory is lost.
struct PlainStrings {
  // All strings end to end, without terminators, with the end offset of each: "ab" and "cde" give
  // the text "abcde", ends 2 and 5, count 2. Both blocks come from malloc and are freed by
  // r_strings.
  char* text = nullptr;
  std::size_t* ends = nullptr;
  std::size_t count = 0;
};

// Runs inside a guarded body while the strings still exist. It is noexcept and signals failure
// through a null `text`, which its callers turn into std::bad_alloc.
PlainStrings plain(const std::vector<std::string>& v) noexcept {
  PlainStrings out;
  std::size_t total = 0;
  for (const std::string& s : v) total += s.size();
  // One byte more than needed, so that an empty list does not ask for 0 bytes, for which malloc
  // may return null and look like a failure. The offsets get a spare entry for the same reason.
  out.text = static_cast<char*>(std::malloc(total + 1));
  out.ends = static_cast<std::size_t*>(std::malloc((v.size() + 1) * sizeof(std::size_t)));
  if (out.text == nullptr || out.ends == nullptr) {
    // One of the two may have succeeded; free accepts null, so both can be released without a
    // test.
    std::free(out.text);
    std::free(out.ends);
    return {};
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::memcpy(out.text + at, v[i].data(), v[i].size());
    at += v[i].size();
    out.ends[i] = at;
  }
  out.count = v.size();
  return out;
}

// An R character vector of them (UTF-8); frees them.
SEXP r_strings(PlainStrings s) {
  // Takes over the two blocks. With a count of 0 it returns an empty character vector and still
  // frees them.
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(s.count)));
  std::size_t begin = 0;
  for (std::size_t i = 0; i < s.count; ++i) {
    // The length is passed because the pieces have no terminators: string i runs from the end of
    // the one before up to ends[i].
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                   Rf_mkCharLenCE(s.text + begin, static_cast<int>(s.ends[i] - begin), CE_UTF8));
    begin = s.ends[i];
  }
  std::free(s.text);
  std::free(s.ends);
  UNPROTECT(1);
  return out;
}

// Runs body, which fills a vector of strings, and hands them to R; a
// failure becomes an R error with its message.
template <class Body>
SEXP strings_of(Body body) {
  // Both variables are plain data and live outside the lambda, so they survive it, while the
  // vector of strings is destroyed before R is entered again.
  Report report;
  PlainStrings strings;
  bool copied = false;
  guarded(report, [&] {
    std::vector<std::string> v;
    body(v);
    strings = plain(v);
    copied = strings.text != nullptr;
    if (!copied) throw std::bad_alloc();
  });
  // `copied` is true only when body and copy both succeeded, so it covers each kind of failure;
  // the report then holds the message. At this point no C++ object is left for the jump to skip.
  if (!copied) Rf_error("%s", report.message);
  return r_strings(strings);
}

}  // namespace

extern "C" {

// The library's default sign codes for K classes, or NULL for none.
SEXP exlatent_r_default_signs(SEXP classes) {
  // Rf_asInteger yields NA_INTEGER for something that is not a number, which the next line refuses
  // along with 0 and negative counts.
  const int k = Rf_asInteger(classes);
  if (k == NA_INTEGER || k < 1) Rf_error("internal: classes must be a positive integer");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, k));
  int* codes = INTEGER(out);
  Report report;
  bool none = false;
  guarded(report, [&] {
    // An empty optional means that the library has no default codes for this many classes. The R
    // vector allocated beforehand is then dropped and NULL returned.
    const std::optional<std::vector<int>> c = exlatent::default_class_signs(static_cast<std::size_t>(k));
    none = !c;
    if (c) std::copy(c->begin(), c->end(), codes);
  });
  // Released before the status is examined; nothing is allocated between here and returning `out`,
  // so it cannot be collected in between.
  UNPROTECT(1);
  if (report.status != kDone) Rf_error("%s", report.message);
  return none ? R_NilValue : out;
}

// The library's names of the classes of parameters `p` under the sign codes
// (J x K, or NULL), or the user's names (control$class_names, character, or
// NULL), which the library checks.
SEXP exlatent_r_class_names(SEXP params, SEXP control) {
  SEXP mu = element(params, "mu");
  if (!Rf_isMatrix(mu)) Rf_error("internal: mu must be a matrix");
  // J is taken from the rows of mu, as there is no data matrix here; read_params then checks that
  // mu and sigma2 fit it.
  const std::size_t J = static_cast<std::size_t>(Rf_nrows(mu));
  const RParams p = read_params(params, J);
  const int* codes = read_codes(control, J * p.n_class);
  SEXP given = element(control, "class_names");
  if (given != R_NilValue && TYPEOF(given) != STRSXP) Rf_error("internal: class_names must be character");
  // No names given counts as 0 names, which hands the library an empty list.
  const R_xlen_t n_given = given == R_NilValue ? 0 : Rf_xlength(given);
  // Translated first: translation may allocate, and so jump.
  const char** text = reinterpret_cast<const char**>(R_alloc(static_cast<std::size_t>(n_given) + 1, sizeof(char*)));
  for (R_xlen_t k = 0; k < n_given; ++k) text[k] = Rf_translateCharUTF8(STRING_ELT(given, k));
  // The std::string copies are made inside the body, where they are destroyed before r_strings
  // allocates in R.
  return strings_of([&](std::vector<std::string>& out) {
    const std::vector<std::string> user(text, text + n_given);
    out = exlatent::class_names(library_params(p), library_codes(codes, J, p.n_class), user);
  });
}

// The library's names of patterns: one per row of `classes` (N x J, class
// numbers from 1), from the class names.
SEXP exlatent_r_pattern_names(SEXP classes, SEXP names) {
  if (TYPEOF(classes) != INTSXP || !Rf_isMatrix(classes) || TYPEOF(names) != STRSXP)
    Rf_error("internal: classes must be an integer matrix and names character");
  const std::size_t N = static_cast<std::size_t>(Rf_nrows(classes)), J = static_cast<std::size_t>(Rf_ncols(classes));
  const int* c = INTEGER(classes);
  const R_xlen_t K = Rf_xlength(names);
  // Checked before the run because each number serves as an index after 1 is subtracted. Only
  // numbers from 1 to the count of names pass.
  for (std::size_t i = 0; i < N * J; ++i)
    if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > K) Rf_error("internal: a class number outside 1..%d", int(K));
  // Translated first: translation may allocate, and so jump.
  const char** text = reinterpret_cast<const char**>(R_alloc(static_cast<std::size_t>(K), sizeof(char*)));
  for (R_xlen_t k = 0; k < K; ++k) text[k] = Rf_translateCharUTF8(STRING_ELT(names, k));
  return strings_of([&](std::vector<std::string>& out) {
    const std::vector<std::string> class_names(text, text + K);
    std::vector<int> row(J);
    out.reserve(N);
    for (std::size_t s = 0; s < N; ++s) {
      // Gathers one subject's row out of the column-major matrix, stepping N entries per
      // dimension. R's class 1 becomes the library's class 0.
      for (std::size_t j = 0; j < J; ++j) row[j] = c[s + N * j] - 1;
      out.push_back(exlatent::pattern_name(row, class_names));
    }
  });
}

// Reads the arguments, plans a kept table, allocates every result, runs the fit and adds the
// report. The order must hold: after run_fit starts, the vectors it writes to cannot be made any
// more, and before that no object with a destructor may exist.
SEXP exlatent_r_fit(SEXP x_, SEXP start_, SEXP control) {
  const Table x = observations(x_);
  const RParams start = read_params(start_, x.n_dim);
  const std::size_t N = x.n_subj, J = x.n_dim, K = start.n_class;
  FitInput in{};
  in.x = x;
  in.start = start;
  // Any value other than 1 selects the exact numerics; order and null below are read the same way.
  in.factorised = integer(control, "numerics") == 1;
  in.maximisation_first = integer(control, "order") == 1;
  in.background = integer(control, "background");
  in.empirical_null = integer(control, "null") == 1;
  in.keep_posterior = flag(control, "keep_posterior");
  in.marginals = flag(control, "marginals");
  in.trace = flag(control, "trace");
  in.codes = read_codes(control, J * K);
  in.max_iter = integer(control, "max_iter");
  // At least 1, because the count also sets the length of the start_* vectors.
  in.starts = std::max(1, integer(control, "starts"));
  in.tol = real(control, "tol");
  in.seed = real(control, "seed");
  // Clamped before the conversion to unsigned, where -1 would turn into 4294967295 threads.
  in.threads = static_cast<unsigned>(std::max(0, integer(control, "threads")));
  in.history_capacity = static_cast<std::size_t>(std::max(1, integer(control, "history_capacity")));
  SEXP start_table = element(control, "start_posterior");
  const bool reads_table = start_table != R_NilValue;
  // Needed when a table is read or written; otherwise it stays 0. table_columns has bounded N *
  // n_pattern by then, so the products formed from it do not overflow.
  if (in.keep_posterior || reads_table) in.n_pattern = static_cast<std::size_t>(table_columns(control, N));
  if (reads_table) {
    // The length is compared before REAL() is taken, since row_major will later read exactly N *
    // n_pattern values from it.
    if (TYPEOF(start_table) != REALSXP || Rf_xlength(start_table) != static_cast<R_xlen_t>(N * in.n_pattern))
      Rf_error("internal: start_posterior must be an N x K^J double matrix");
    in.start_posterior = REAL(start_table);
  }

  // A table can dwarf every other result: 1000 subjects with 3 classes in 10 dimensions make 1000
  // x 59049 doubles, about 472 MB. The check therefore comes before results() and returns a short
  // report if the fit cannot run.
  if (in.keep_posterior) {
    Report planned;
    plan(in, planned);
    if (planned.status != kDone) return report_only(planned);
  }

  auto res = results("pi_diag", "delta", "nondiagonal_mass", "log10_delta", "mu", "sigma2", "background_weights",
               "loglik", "history", "history_length", "iterations", "converged", "ending", "n_free", "bic", "aic",
               "icl", "poor_optimum", "split_subjects", "threads", "start_loglik", "start_iterations", "start_ending", "pattern", "best_posterior",
               "diagonal", "marginals", "posterior", "threads_note", "status", "message", "breakdown_subject",
               "breakdown_iteration", "background_kept", "background_loglik", "background_bic",
               "background_iterations", "background_ending");
  // Zero-initialised, so the destinations not set below (marginals, posterior) are null, which
  // run_fit reads as "not wanted".
  FitOutput out{};
  out.pi_diag = res.reals("pi_diag", K);
  out.delta = res.reals("delta", 1);
  out.mass = res.reals("nondiagonal_mass", 1);
  out.log10_delta = res.reals("log10_delta", 1);
  out.mu = res.real_matrix("mu", J, K);
  out.sigma2 = res.real_matrix("sigma2", J, K);
  // Under the uniform prior there are no fitted weights, so the element stays NULL in R and
  // write_params gets a null destination.
  out.background = in.background != 0 ? res.reals("background_weights", K) : nullptr;
  out.loglik = res.reals("loglik", 1);
  out.history = res.reals("history", static_cast<R_xlen_t>(in.history_capacity));
  // Set to 0 right after the NA fill, so a fit that is refused or interrupted reports an empty
  // history, not an unknown length.
  out.history_length = res.integers("history_length", 1);
  *out.history_length = 0;
  out.iterations = res.integers("iterations", 1);
  out.converged = res.integers("converged", 1);
  out.ending = res.integers("ending", 1);
  out.n_free = res.integers("n_free", 1);
  out.bic = res.reals("bic", 1);
  out.aic = res.reals("aic", 1);
  out.icl = res.reals("icl", 1);
  out.poor_optimum = res.integers("poor_optimum", 1);
  out.split_subjects = res.integers("split_subjects", 1);
  out.threads = res.integers("threads", 1);
  out.start_loglik = res.reals("start_loglik", in.starts);
  out.start_iterations = res.integers("start_iterations", in.starts);
  out.start_ending = res.integers("start_ending", in.starts);
  // Without a comparison of both priors the four vectors below have length 0, which R code can
  // test.
  const R_xlen_t n_backgrounds = in.background == 2 ? 2 : 0;
  out.background_kept = res.integers("background_kept", 1);
  out.background_loglik = res.reals("background_loglik", n_backgrounds);
  out.background_bic = res.reals("background_bic", n_backgrounds);
  out.background_iterations = res.integers("background_iterations", n_backgrounds);
  out.background_ending = res.integers("background_ending", n_backgrounds);
  out.answers.pattern = res.integer_matrix("pattern", N, J);
  out.answers.best_posterior = res.reals("best_posterior", N);
  out.answers.diagonal = res.real_matrix("diagonal", N, K);
  // The optional matrices are allocated on request only; they have J * K and K^J columns.
  if (in.marginals) out.answers.marginals = res.real_matrix("marginals", N, J * K);
  if (in.keep_posterior) out.answers.table = res.real_matrix("posterior", N, in.n_pattern);

  // Created after the last large allocation. From here to the return, R is entered again only once
  // run_fit is over.
  Report report;
  run_fit(in, out, report);
  res.text("threads_note", report.note);
  res.report(report);
  return res.release();
}

// The same sequence as exlatent_r_fit without a planning step: read, allocate, evaluate, report.
// The parameters are taken as given and are not returned.
SEXP exlatent_r_posterior(SEXP x_, SEXP params_, SEXP control) {
  const Table x = observations(x_);
  EvalInput in{};
  in.x = x;
  in.params = read_params(params_, x.n_dim);
  const std::size_t N = x.n_subj, J = x.n_dim, K = in.params.n_class;
  in.factorised = integer(control, "numerics") == 1;
  in.keep_posterior = flag(control, "keep_posterior");
  in.codes = read_codes(control, J * K);
  in.threads = static_cast<unsigned>(std::max(0, integer(control, "threads")));
  const bool marginals = flag(control, "marginals");
  // Unlike in a fit, no starting table can be read here, so n_pattern matters for a requested
  // table alone.
  if (in.keep_posterior) in.n_pattern = static_cast<std::size_t>(table_columns(control, N));

  auto res = results("loglik", "subject_loglik", "pattern", "best_posterior", "diagonal", "marginals", "posterior",
               "status", "message", "breakdown_subject", "breakdown_iteration");
  double* loglik = res.reals("loglik", 1);
  double* subject_loglik = res.reals("subject_loglik", N);
  Answers a;
  a.pattern = res.integer_matrix("pattern", N, J);
  a.best_posterior = res.reals("best_posterior", N);
  a.diagonal = res.real_matrix("diagonal", N, K);
  if (marginals) a.marginals = res.real_matrix("marginals", N, J * K);
  // Stays null unless the table was requested, and run_posterior then skips the copy.
  if (in.keep_posterior) a.table = res.real_matrix("posterior", N, in.n_pattern);
  Report report;
  run_posterior(in, loglik, subject_loglik, a, report);
  res.report(report);
  return res.release();
}

// Returns the library's starting parameters in the layout read_params accepts, so R can hand them
// on to the fit. The prior's weights are not part of it, hence the null destination in
// write_params.
SEXP exlatent_r_default_start(SEXP x_, SEXP classes, SEXP control) {
  const Table x = observations(x_);
  const int k = Rf_asInteger(classes);
  if (k == NA_INTEGER || k < 1) Rf_error("internal: classes must be a positive integer");
  const std::size_t K = static_cast<std::size_t>(k), J = x.n_dim;
  const int* codes = read_codes(control, J * K);
  auto res = results("pi_diag", "delta", "nondiagonal_mass", "log10_delta", "mu", "sigma2", "status", "message",
               "breakdown_subject", "breakdown_iteration");
  double* pi_diag = res.reals("pi_diag", K);
  double* delta = res.reals("delta", 1);
  double* mass = res.reals("nondiagonal_mass", 1);
  double* log10_delta = res.reals("log10_delta", 1);
  double* mu = res.real_matrix("mu", J, K);
  double* sigma2 = res.real_matrix("sigma2", J, K);
  Report report;
  // No progress callback is set, so this call cannot be interrupted from R.
  guarded(report, [&] {
    const std::vector<double> values = row_major(x.values, x.n_subj, J);
    const exlatent::Params p =
        exlatent::default_start({values, x.n_subj, J}, K, library_codes(codes, J, K));
    write_params(p, pi_diag, delta, mass, log10_delta, mu, sigma2, nullptr);
  });
  res.report(report);
  return res.release();
}

// The command's default start: the best of the API's candidate starts after
// a short run on a sample (exlatent::choose_start), with how each went.
SEXP exlatent_r_choose_start(SEXP x_, SEXP classes, SEXP control) {
  // Works in three stages: allocate the parameters, run the library, then make the vectors whose
  // length depends on how many candidates came back. The last stage is possible because the
  // candidates were first copied to plain memory.
  const Table x = observations(x_);
  const int k = Rf_asInteger(classes);
  if (k == NA_INTEGER || k < 1) Rf_error("internal: classes must be a positive integer");
  const std::size_t K = static_cast<std::size_t>(k), J = x.n_dim;
  const int* codes = read_codes(control, J * K);
  const int background = integer(control, "background");
  const bool empirical_null = integer(control, "null") == 1;
  const double tol = real(control, "tol");
  const unsigned threads = static_cast<unsigned>(std::max(0, integer(control, "threads")));
  auto res = results("pi_diag", "delta", "nondiagonal_mass", "log10_delta", "mu", "sigma2", "placement",
                     "candidate_mass", "candidate_loglik", "candidate_ending", "chosen", "subjects", "iterations",
                     "status", "message", "breakdown_subject", "breakdown_iteration");
  double* pi_diag = res.reals("pi_diag", K);
  double* delta = res.reals("delta", 1);
  double* mass = res.reals("nondiagonal_mass", 1);
  double* log10_delta = res.reals("log10_delta", 1);
  double* mu = res.real_matrix("mu", J, K);
  double* sigma2 = res.real_matrix("sigma2", J, K);
  // The candidates, copied out of the library's result into plain memory
  // before their R vectors are made.
  struct Candidate {
    char placement[64];
    double mass, loglik;
    int ending;
  };
  static constexpr std::size_t kMaxCandidates = 64;
  // Room for a fixed maximum, as their number is unknown until the library has run and no R memory
  // may be requested inside the guarded body.
  Candidate* candidates = reinterpret_cast<Candidate*>(R_alloc(kMaxCandidates, sizeof(Candidate)));
  std::size_t n_candidates = 0;
  // These zeros are what R sees if the choice fails; a real choice counts from 1.
  int chosen = 0, subjects = 0, iterations = 0;
  Report report;
  guarded(report, [&] {
    const std::vector<double> values = row_major(x.values, x.n_subj, J);
    exlatent::FitOptions options;
    options.sign_codes = library_codes(codes, J, K);
    options.background = background == 2   ? exlatent::Background::Both
                         : background == 1 ? exlatent::Background::Product
                                           : exlatent::Background::Uniform;
    options.null = empirical_null ? exlatent::NullModel::Empirical : exlatent::NullModel::Theoretical;
    options.tol = tol;
    options.threads = threads;
    exlatent::StartChoice c = exlatent::choose_start({values, x.n_subj, J}, K, options);
    // Several fitted null classes on a dimension (a scale mixture null)
    // would stay alike from alike starts: spread, as the command does.
    if (empirical_null && options.sign_codes &&
        std::count(options.sign_codes->begin(), options.sign_codes->end(), 0) > static_cast<std::ptrdiff_t>(J))
      exlatent::spread_null_classes(c.start, *options.sign_codes);
    // Written after the spreading, so R receives the adjusted start and not the one the candidates
    // were scored with.
    write_params(c.start, pi_diag, delta, mass, log10_delta, mu, sigma2, nullptr);
    // Candidates beyond 64 are left out; the vectors made below take their length from this count.
    // After a failure it is still 0 and they are empty.
    n_candidates = std::min(c.candidates.size(), kMaxCandidates);
    for (std::size_t i = 0; i < n_candidates; ++i) {
      set_text(candidates[i].placement, sizeof candidates[i].placement, c.candidates[i].placement.c_str());
      candidates[i].mass = c.candidates[i].nondiagonal_mass;
      candidates[i].loglik = c.candidates[i].loglik;
      candidates[i].ending = ending_code(c.candidates[i].ending);
    }
    chosen = static_cast<int>(c.chosen) + 1;
    subjects = static_cast<int>(std::min<std::size_t>(c.subjects, INT_MAX));
    iterations = c.iterations;
  });
  const R_xlen_t n = static_cast<R_xlen_t>(n_candidates);
  // Put into the list while still empty, so that it is protected when each Rf_mkCharCE allocates.
  SEXP placement = res.put("placement", Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(placement, i, Rf_mkCharCE(candidates[i].placement, CE_UTF8));
  double* candidate_mass = res.reals("candidate_mass", n);
  double* candidate_loglik = res.reals("candidate_loglik", n);
  int* candidate_ending = res.integers("candidate_ending", n);
  for (R_xlen_t i = 0; i < n; ++i) {
    candidate_mass[i] = candidates[i].mass;
    candidate_loglik[i] = candidates[i].loglik;
    candidate_ending[i] = candidates[i].ending;
  }
  *res.integers("chosen", 1) = chosen;
  *res.integers("subjects", 1) = subjects;
  *res.integers("iterations", 1) = iterations;
  res.report(report);
  return res.release();
}

// Concordance at fixed parameters (exlatent::concordance): per subject the
// posteriors of concordant up and down, the local FDR and the direction; the
// ranking (subjects from 1) with its running FDR and the size of the largest
// list at `level`; with `replication`, the N x J posteriors of being non-null
// in at least r observed dimensions, and each subject's observed count.
SEXP exlatent_r_concordance(SEXP x_, SEXP params_, SEXP control) {
  // Unlike the fit, this has no use without sign codes: they decide which classes count as up,
  // down or null. A missing matrix is refused before anything is allocated.
  const Table x = observations(x_);
  const RParams params = read_params(params_, x.n_dim);
  const std::size_t N = x.n_subj, J = x.n_dim, K = params.n_class;
  const int* codes = read_codes(control, J * K);
  if (codes == nullptr) Rf_error("internal: concordance needs sign codes");
  const bool replication = flag(control, "replication");
  const double level = real(control, "level");
  const unsigned threads = static_cast<unsigned>(std::max(0, integer(control, "threads")));
  auto res = results("up", "down", "local_fdr", "direction", "order", "running_fdr", "list_size", "replicated",
                     "observed", "status", "message", "breakdown_subject", "breakdown_iteration");
  double* up = res.reals("up", N);
  double* down = res.reals("down", N);
  double* local_fdr = res.reals("local_fdr", N);
  int* direction = res.integers("direction", N);
  int* order = res.integers("order", N);
  double* running = res.reals("running_fdr", N);
  int* list_size = res.integers("list_size", 1);
  // Left null when not requested; the element then stays NULL in R and the copy below is skipped.
  double* replicated = replication ? res.real_matrix("replicated", N, J) : nullptr;
  int* observed = res.integers("observed", N);
  Report report;
  guarded(report, [&] {
    const std::vector<double> values = row_major(x.values, N, J);
    exlatent::ConcordanceOptions options;
    // The dereference relies on the null test at the top of the routine: library_codes returns an
    // empty optional for null codes alone.
    options.sign_codes = *library_codes(codes, J, K);
    options.replication = replication;
    options.threads = threads;
    const exlatent::Concordance c = exlatent::concordance({values, N, J}, library_params(params), options);
    std::copy(c.up.begin(), c.up.end(), up);
    std::copy(c.down.begin(), c.down.end(), down);
    std::copy(c.local_fdr.begin(), c.local_fdr.end(), local_fdr);
    std::copy(c.direction.begin(), c.direction.end(), direction);
    // Positions in the ranking hold subject numbers, so they are shifted to count from 1 for use
    // as R indices: the library's subject 0 becomes 1.
    for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<int>(c.order[i]) + 1;
    std::copy(c.running_fdr.begin(), c.running_fdr.end(), running);
    *list_size = static_cast<int>(c.list_size(level));
    for (std::size_t s = 0; s < N; ++s) observed[s] = static_cast<int>(c.observed[s]);
    if (replicated != nullptr) to_column_major(std::span<const double>(c.replicated), N, J, replicated);
  });
  res.report(report);
  return res.release();
}

// The largest list whose Bayesian FDR is at most `level` among subjects
// ranked by their local FDRs (exlatent::ranked_list): the order (subjects
// from 1), the running FDR along it, and the list's size.
SEXP exlatent_r_ranked_list(SEXP local_fdr, SEXP level_) {
  if (TYPEOF(local_fdr) != REALSXP) Rf_error("internal: local_fdr must be doubles");
  const double level = Rf_asReal(level_);
  const std::size_t N = static_cast<std::size_t>(Rf_xlength(local_fdr));
  // The library reads R's vector in place through a span; a single column needs no transposition.
  const double* values = REAL(local_fdr);
  auto res = results("order", "running_fdr", "size", "status", "message", "breakdown_subject",
                     "breakdown_iteration");
  int* order = res.integers("order", N);
  double* running = res.reals("running_fdr", N);
  int* size = res.integers("size", 1);
  Report report;
  guarded(report, [&] {
    const exlatent::RankedList list = exlatent::ranked_list(std::span<const double>(values, N), level);
    // Guards both sides: a ranking shorter than N leaves the remaining entries NA, and one that is
    // longer is cut to the R vector.
    for (std::size_t i = 0; i < list.order.size() && i < N; ++i) order[i] = static_cast<int>(list.order[i]) + 1;
    std::copy_n(list.running_fdr.begin(), std::min(N, list.running_fdr.size()), running);
    *size = static_cast<int>(list.size);
  });
  res.report(report);
  return res.release();
}

// How each dimension's null class fits the cells the fit gives it
// (exlatent::null_fit), one element per dimension in each field.
SEXP exlatent_r_null_fit(SEXP x_, SEXP params_, SEXP control) {
  const Table x = observations(x_);
  const RParams params = read_params(params_, x.n_dim);
  const std::size_t N = x.n_subj, J = x.n_dim, K = params.n_class;
  const int* codes = read_codes(control, J * K);
  // The codes are also read directly further down, to count the null classes, so they must be
  // present and not merely optional.
  if (codes == nullptr) Rf_error("internal: the null's fit needs sign codes");
  const unsigned threads = static_cast<unsigned>(std::max(0, integer(control, "threads")));
  auto res = results("mean", "sd", "implied_mean", "implied_sd", "tail_share", "expected_tail_share", "cells",
                     "central_mean",
                     "central_sd", "model_central_mean", "model_central_sd", "nearest_signed", "central_cells",
                     "central_nonnull", "misfit", "absorbed", "advice", "remedy", "status", "message",
                     "breakdown_subject", "breakdown_iteration");
  // The advice's findings (exlatent::null_fit_advice) for a fit under the
  // null of control$null (1 empirical), its dimensions named by
  // control$dimension_names.
  const bool empirical = integer(control, "null") == 1;
  SEXP dims = element(control, "dimension_names");
  if (TYPEOF(dims) != STRSXP || Rf_xlength(dims) != static_cast<R_xlen_t>(J))
    Rf_error("internal: dimension_names must be J strings");
  // One element more than J, so the request stays above 0 bytes for an empty set of dimensions.
  const char** dim_text = reinterpret_cast<const char**>(R_alloc(J + 1, sizeof(char*)));
  for (std::size_t j = 0; j < J; ++j) dim_text[j] = Rf_translateCharUTF8(STRING_ELT(dims, static_cast<R_xlen_t>(j)));
  constexpr std::size_t kMaxAdvice = 16;
  // The remedies are held aside as plain ints until the number of findings is known and their R
  // vector can be made.
  int* remedies = reinterpret_cast<int*>(R_alloc(kMaxAdvice, sizeof(int)));
  // Outside the guarded body, so that the copied statements outlive the C++ strings they come
  // from.
  PlainStrings advice;
  // Pointers to members let one loop copy all numeric fields. They must stand in the same order as
  // `names` below: entry i here is written to the vector called names[i].
  constexpr std::array<double exlatent::NullFit::*, 14> fields = {
      &exlatent::NullFit::mean,           &exlatent::NullFit::sd,
      &exlatent::NullFit::implied_mean,   &exlatent::NullFit::implied_sd,
      &exlatent::NullFit::tail_share,     &exlatent::NullFit::expected_tail_share,
      &exlatent::NullFit::cells,
      &exlatent::NullFit::central_mean,   &exlatent::NullFit::central_sd,
      &exlatent::NullFit::model_central_mean, &exlatent::NullFit::model_central_sd,
      &exlatent::NullFit::nearest_signed, &exlatent::NullFit::central_cells,
      &exlatent::NullFit::central_nonnull};
  constexpr std::array<const char*, 14> names = {"mean", "sd", "implied_mean", "implied_sd", "tail_share",
                                                 "expected_tail_share", "cells",
                                                 "central_mean", "central_sd", "model_central_mean",
                                                 "model_central_sd", "nearest_signed", "central_cells",
                                                 "central_nonnull"};
  std::array<double*, 14> out{};
  // Allocates one vector of length J per field, so out[i][j] is field i of dimension j.
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = res.reals(names[i], J);
  int* misfit = res.integers("misfit", J);
  int* absorbed = res.integers("absorbed", J);
  Report report;
  guarded(report, [&] {
    const std::vector<double> values = row_major(x.values, N, J);
    const std::vector<exlatent::NullFit> f =
        exlatent::null_fit({values, N, J}, library_params(params), *library_codes(codes, J, K), threads);
    for (std::size_t j = 0; j < J && j < f.size(); ++j) {
      for (std::size_t i = 0; i < fields.size(); ++i) out[i][j] = f[j].*fields[i];
      misfit[j] = f[j].misfit ? 1 : 0;
      absorbed[j] = f[j].absorbed ? 1 : 0;
    }
    const std::vector<std::string> dim_names(dim_text, dim_text + J);
    std::size_t nulls = 0;
    // Counts the classes coded 0 in the first dimension: codes is column-major, so with J = 2 and
    // K = 3 the entries 0, 2 and 4 are read.
    for (std::size_t k = 0; k < K; ++k) nulls += codes[0 + J * k] == 0 ? 1 : 0;
    const std::vector<exlatent::NullAdvice> a = exlatent::null_fit_advice(
        f, dim_names, empirical ? exlatent::NullModel::Empirical : exlatent::NullModel::Theoretical, nulls);
    std::vector<std::string> statements;
    // Statement and remedy are stored at the same index and share the limit of 16, so the two R
    // vectors stay parallel.
    for (std::size_t i = 0; i < a.size() && i < kMaxAdvice; ++i) {
      statements.push_back(a[i].statement);
      remedies[i] = a[i].remedy == exlatent::NullAdvice::Remedy::EmpiricalNull    ? 1
                    : a[i].remedy == exlatent::NullAdvice::Remedy::TwoNullClasses ? 2
                                                                                  : 0;
    }
    advice = plain(statements);
    // Inside the guarded body, so that a failed copy ends as kResource instead of returning no
    // advice without a word.
    if (advice.text == nullptr) throw std::bad_alloc();
  });
  // After a failure the strings were not copied, so `remedy` and `advice` are left NULL. On
  // success r_strings also frees the plain copy.
  if (report.status == kDone) {
    const R_xlen_t n = static_cast<R_xlen_t>(advice.count);
    int* remedy = res.integers("remedy", n);
    std::copy_n(remedies, n, remedy);
    res.put("advice", r_strings(advice));
  }
  res.report(report);
  return res.release();
}

// The null a fit uses when none is asked for (exlatent::default_null), for
// numerics (0 exact, 1 factorised) and the J x K sign codes or NULL: 1 for
// the empirical null, 0 for the theoretical one.
SEXP exlatent_r_default_null(SEXP numerics, SEXP classes, SEXP control) {
  const int k = Rf_asInteger(classes);
  if (k == NA_INTEGER || k < 1) Rf_error("internal: classes must be a positive integer");
  SEXP v = element(control, "sign_codes");
  const std::size_t K = static_cast<std::size_t>(k);
  // The dimensions are derived from the number of codes, and read_codes then confirms the division
  // came out even: 7 codes for 3 classes give J = 2, and 2 * 3 is not 7, so they are refused.
  const std::size_t J = v == R_NilValue ? 0 : static_cast<std::size_t>(Rf_xlength(v)) / K;
  const int* codes = read_codes(control, J * K);
  const bool factorised = Rf_asInteger(numerics) == 1;
  int empirical = 0;
  Report report;
  guarded(report, [&] {
    empirical = exlatent::default_null(factorised ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact,
                                       library_codes(codes, J, K), K) == exlatent::NullModel::Empirical;
  });
  // This routine returns a bare number without a status list, so a failure has to become an R
  // error here.
  if (report.status != kDone) Rf_error("%s", report.message);
  return Rf_ScalarInteger(empirical);
}

// The row kept among fits of several K (exlatent::select_model), from 1:
// the lowest BIC (select 1) or ICL (select 0), the earliest on a tie.
SEXP exlatent_r_select_model(SEXP rows, SEXP select) {
  SEXP k = element(rows, "K");
  if (TYPEOF(k) != INTSXP || Rf_xlength(k) < 1) Rf_error("internal: K must be integers");
  // The K column fixes the number of rows, and reals() holds each of the four other columns to the
  // same length.
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(k));
  const int* K = INTEGER(k);
  const double* loglik = REAL(reals(rows, "loglik", static_cast<R_xlen_t>(n)));
  const double* bic = REAL(reals(rows, "bic", static_cast<R_xlen_t>(n)));
  const double* icl = REAL(reals(rows, "icl", static_cast<R_xlen_t>(n)));
  const double* aic = REAL(reals(rows, "aic", static_cast<R_xlen_t>(n)));
  // A select value other than 1 means ICL.
  const bool by_bic = Rf_asInteger(select) == 1;
  int kept = 0;
  Report report;
  guarded(report, [&] {
    std::vector<exlatent::ModelRow> models(n);
    for (std::size_t i = 0; i < n; ++i) {
      models[i].n_classes = static_cast<std::size_t>(K[i]);
      models[i].loglik = loglik[i];
      models[i].bic = bic[i];
      models[i].icl = icl[i];
      models[i].aic = aic[i];
    }
    // The library's index from 0 becomes an R row number; the 0 that `kept` starts with is not
    // returned, since a failure raises an error below.
    kept = static_cast<int>(exlatent::select_model(models, by_bic ? exlatent::Selection::Bic
                                                                  : exlatent::Selection::Icl)) + 1;
  });
  if (report.status != kDone) Rf_error("%s", report.message);
  return Rf_ScalarInteger(kept);
}

// One code per class with the one class coded 0 repeated n times
// (exlatent::null_mixture_signs), for a scale mixture null.
SEXP exlatent_r_null_mixture_signs(SEXP class_signs, SEXP n_null) {
  if (TYPEOF(class_signs) != INTSXP) Rf_error("internal: class_signs must be integers");
  const int n = Rf_asInteger(n_null);
  if (n == NA_INTEGER || n < 1) Rf_error("internal: n_null must be a positive integer");
  const std::size_t K = static_cast<std::size_t>(Rf_xlength(class_signs));
  const int* given = INTEGER(class_signs);
  // One 0 is replaced by n of them, so the length is K + n - 1: the codes -1, 0, 1 with n = 2 give
  // 4 codes.
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(K + static_cast<std::size_t>(n) - 1)));
  int* codes = INTEGER(out);
  Report report;
  guarded(report, [&] {
    const std::vector<int> signs = exlatent::null_mixture_signs(std::span<const int>(given, K), static_cast<std::size_t>(n));
    // The R vector's length was fixed before the library ran, so a result of another length is
    // refused instead of being copied.
    if (signs.size() != static_cast<std::size_t>(Rf_xlength(out))) throw exlatent::InvalidInput("null classes: unexpected codes");
    std::copy(signs.begin(), signs.end(), codes);
  });
  UNPROTECT(1);
  // Refused input comes back as a character string where success gives integers, so the R caller
  // has to test the type. Other failures are raised as R errors.
  if (report.status == kInvalidInput) return Rf_mkString(report.message);
  if (report.status != kDone) Rf_error("%s", report.message);
  return out;
}

SEXP exlatent_r_simulate(SEXP n_, SEXP params_, SEXP seed_) {
  const double n = Rf_asReal(n_), seed = Rf_asReal(seed_);
  // The first test is written as a negation so that NaN and NA are refused too. The upper bound is
  // there because n becomes the row count of R matrices, which is an int.
  if (!(n >= 0) || n > INT_MAX) Rf_error("internal: n must be a count");
  SEXP mu = element(params_, "mu");
  if (!Rf_isMatrix(mu)) Rf_error("internal: mu must be a matrix");
  const std::size_t J = static_cast<std::size_t>(Rf_nrows(mu)), N = static_cast<std::size_t>(n);
  // No data matrix exists yet, so the dimensions come from mu, and the remaining parameters are
  // checked against them.
  const RParams params = read_params(params_, J);
  auto res = results("x", "pattern", "status", "message", "breakdown_subject", "breakdown_iteration");
  double* x = res.real_matrix("x", N, J);
  int* pattern = res.integer_matrix("pattern", N, J);
  Report report;
  guarded(report, [&] {
    const exlatent::Simulation s = exlatent::simulate(N, library_params(params), static_cast<std::uint64_t>(seed));
    to_column_major(std::span<const double>(s.values), N, J, x);
    // The true class of each cell, numbered from 0 like the patterns of the fit, so the two can be
    // compared directly.
    to_column_major(std::span<const std::uint16_t>(s.patterns), N, J, pattern);
  });
  res.report(report);
  return res.release();
}

// The library's names of the per-dimension posterior columns: for every
// dimension name and class from 0, dimension by dimension.
SEXP exlatent_r_dimension_labels(SEXP dims, SEXP classes) {
  if (TYPEOF(dims) != STRSXP) Rf_error("internal: dims must be character");
  const int k = Rf_asInteger(classes);
  if (k == NA_INTEGER || k < 1) Rf_error("internal: classes must be a positive integer");
  const R_xlen_t J = Rf_xlength(dims);
  // J * k is formed in R_xlen_t. Label j * k + c matches the column order of write_marginals: with
  // 3 classes, dimension 1 and class 2 get index 5.
  SEXP out = PROTECT(Rf_allocVector(STRSXP, J * k));
  for (R_xlen_t j = 0; j < J; ++j) {
    const char* name = Rf_translateCharUTF8(STRING_ELT(dims, j));
    for (int c = 0; c < k; ++c) {
      // Built in plain memory, so that making the R string (which may jump)
      // skips no destructor.
      char* label = nullptr;
      std::size_t size = 0;
      try {
        // The std::string lives in the try block alone, so it is destroyed before either the error
        // or the R string below can jump.
        const std::string text = exlatent::dimension_class_label(name, static_cast<std::size_t>(c));
        size = text.size();
        // malloc returns null instead of throwing; that case and a caught exception end in the
        // same test below.
        label = static_cast<char*>(std::malloc(size + 1));
        if (label != nullptr) std::memcpy(label, text.c_str(), size + 1);
      } catch (...) {
        label = nullptr;
      }
      if (label == nullptr) Rf_error("not enough memory for a label");
      SEXP s = Rf_mkCharLenCE(label, static_cast<int>(size), CE_UTF8);
      std::free(label);
      // Nothing is allocated between making `s` and storing it, since free does not enter R, so it
      // needs no protection of its own.
      SET_STRING_ELT(out, j * k + c, s);
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP exlatent_r_version(void) {
  char text[64] = "";
  try {
    // The temporary string is copied and destroyed within the try block; if the call throws, the
    // text stays empty and R receives "".
    set_text(text, sizeof text, exlatent::version().c_str());
  } catch (...) {
  }
  return Rf_mkString(text);
}

SEXP exlatent_r_available_cpus(void) {
  // The value returned when the library's count throws, so R gets a usable number of at least one
  // CPU in that case.
  int cpus = 1;
  try {
    cpus = static_cast<int>(exlatent::available_cpus());
  } catch (...) {
  }
  return Rf_ScalarInteger(cpus);
}

}  // extern "C"
