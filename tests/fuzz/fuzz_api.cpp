// The C++ API on small random fits: the result of a fit must not depend on
// the number of threads or on whether the posterior table is kept, bit for
// bit and byte for byte in its trace; bad input must be refused the same way
// whatever those settings; and an exact fit that does not break down must
// give what the exported driver gives on the same arrays.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exlatent.h"
#include "exlatent/exlatent.hpp"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"

using exlatent::fuzz::FuzzInput;
using exlatent::fuzz::same_bits;
using exlatent::fuzz::same_value;
using exlatent::fuzz::same_values;

namespace {

// One drawn fit and its inputs. It is passed on by const reference, so the single-threaded fit,
// the threaded fit and the driver all start from the same values.
struct Case {
  std::vector<double> data;
  std::size_t n_subj = 1, n_class = 2, n_dim = 2;
  exlatent::Params start;
  exlatent::FitOptions options;
  // Empty unless the fit is exact and maximisation-first; then one row per subject with one entry
  // per pattern.
  std::vector<double> start_table;

  exlatent::Observations observations() const { return {data, n_subj, n_dim}; }
  // Patterns are class choices on each dimension, so K^J of them. The drawn shapes keep this
  // small: at most 2^5 = 32 or 3^4 = 81, which a double holds exactly, so the cast loses nothing.
  std::size_t n_pattern() const { return static_cast<std::size_t>(std::pow(n_class, n_dim)); }
};

// Builds a case from the input bytes. Each draw depends on those before it, so adding, removing or
// moving one changes the case that a saved input reproduces.
Case draw_case(FuzzInput& in) {
  Case c;
  c.n_subj = in.integer(1, 14);
  c.n_class = in.integer(2, 3);
  c.n_dim = in.integer(2, c.n_class == 2 ? 5 : 4);
  const std::size_t cells = c.n_class * c.n_dim;
  c.data.resize(c.n_subj * c.n_dim);
  for (auto& v : c.data) v = in.integer(0, 63) != 0 ? in.finite_real() / 4 : in.real();

  exlatent::FitOptions& o = c.options;
  if (in.flag()) {
    o.sign_codes.emplace(cells);
    for (auto& code : *o.sign_codes) code = in.integer(-2, 2);
  }
  o.order = in.flag() ? exlatent::Order::MaximisationFirst : exlatent::Order::ExpectationFirst;
  o.max_iter = in.integer(-1, 6);
  constexpr double tols[] = {1e-8, 1e-3, 0.0, -1.0};
  o.tol = tols[in.integer(0, 3)];
  o.numerics = in.integer(0, 7) == 0 ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact;
  // Several starts are drawn for expectation-first fits only. A draw of 2 or 3 also keeps the case
  // away from the driver, which runs a single start.
  if (o.order == exlatent::Order::ExpectationFirst && in.integer(0, 3) == 0) {
    o.starts = in.integer(0, 3);
    o.seed = in.byte();
  }

  // The default start can refuse the drawn data. The assignment then never happens, pi_diag stays
  // empty, and the block below draws a start instead, so the fit itself still meets that data.
  if (in.flag()) {
    try {
      c.start = exlatent::default_start(c.observations(), c.n_class, o.sign_codes);
    } catch (const exlatent::InvalidInput&) {
    }
  }
  if (c.start.pi_diag.empty()) {
    c.start.pi_diag.resize(c.n_class);
    // The weights are not normalised. With 3 classes on 4 dimensions, the largest regular draws
    // give 3 * 0.25 on the diagonal and (81 - 3) * 64 / 4096 = 1.21875 off it, 1.96875 in total.
    for (auto& v : c.start.pi_diag) v = in.integer(0, 15) != 0 ? in.integer(1, 256) / 1024.0 : in.real();
    c.start.delta = in.integer(0, 15) != 0 ? in.integer(1, 64) / 4096.0 : in.real();
    c.start.mu.resize(cells);
    c.start.sigma2.resize(cells);
    for (auto& v : c.start.mu) v = in.finite_real() / 8;
    for (auto& v : c.start.sigma2) v = in.variance();
  }
  // Factorised numerics start from the starting values' posteriors.
  if (o.order == exlatent::Order::MaximisationFirst && o.numerics == exlatent::Numerics::Exact) {
    c.start_table.resize(c.n_subj * c.n_pattern());
    // Decided once for the whole table: either every entry is a multiple of 1/256 from 0 to
    // 255/256, or every entry comes from the wider draw. Rows are not made to sum to 1.
    const bool table = in.integer(0, 15) != 0;
    for (auto& v : c.start_table) v = table ? in.integer(0, 255) / 256.0 : in.real();
    o.start_posterior = c.start_table;
  }
  return c;
}

// A fit's result, its trace, or the refusal it ended in.
struct Run {
  std::optional<exlatent::FitResult> result;
  std::string refusal;  // the exception's type and message
  std::string trace;
};

// Fits the case with the given thread count and table setting, which replace those in a copy of
// its options. Only the two refusal types are caught; any other exception leaves the function and
// ends the fuzz run.
Run run(const Case& c, unsigned threads, bool keep_posterior) {
  Run r;
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&text, &length);
  FUZZ_CHECK(memory != nullptr);
  exlatent::FitOptions options = c.options;
  options.threads = threads;
  options.keep_posterior = keep_posterior;
  // Factorised numerics write no trace.
  if (options.numerics == exlatent::Numerics::Exact) options.trace = memory;
  try {
    r.result = exlatent::fit(c.observations(), c.start, options);
  } catch (const exlatent::InvalidInput& e) {
    r.refusal = std::string("InvalidInput: ") + e.what();
  } catch (const exlatent::ResourceError& e) {
    r.refusal = std::string("ResourceError: ") + e.what();
  }
  // Closing the stream flushes it and brings text and length up to date, so it must come before
  // the copy. The buffer belongs to the caller and outlives the stream, hence the free.
  std::fclose(memory);
  r.trace.assign(text, length);
  std::free(text);
  return r;
}

bool same_params(const exlatent::Params& a, const exlatent::Params& b) {
  return same_values(a.pi_diag, b.pi_diag) && same_value(a.delta, b.delta) &&
         same_values(a.mu, b.mu) && same_values(a.sigma2, b.sigma2);
}

// Everything but the table, which a streamed fit does not keep.
void check_same_fit(const exlatent::FitResult& a, const exlatent::FitResult& b) {
  FUZZ_CHECK(same_params(a.params, b.params));
  FUZZ_CHECK(same_value(a.loglik, b.loglik));
  FUZZ_CHECK(same_values(a.loglik_history, b.loglik_history));
  FUZZ_CHECK(a.iterations == b.iterations && a.converged == b.converged && a.ending == b.ending);
  FUZZ_CHECK(a.breakdown.has_value() == b.breakdown.has_value());
  // Both sides were just found to agree on having a breakdown, so testing one is enough before
  // reading both.
  if (a.breakdown)
    FUZZ_CHECK(a.breakdown->subject == b.breakdown->subject &&
               a.breakdown->iteration == b.breakdown->iteration &&
               a.breakdown->what == b.breakdown->what);
  FUZZ_CHECK(a.subjects.best_pattern == b.subjects.best_pattern);
  FUZZ_CHECK(same_values(a.subjects.best_posterior, b.subjects.best_posterior));
  FUZZ_CHECK(same_values(a.subjects.diagonal_posterior, b.subjects.diagonal_posterior));
  FUZZ_CHECK(a.n_free_parameters == b.n_free_parameters);
  FUZZ_CHECK(same_value(a.bic, b.bic) && same_value(a.aic, b.aic));
  // The sizes must agree before the loop, which indexes both lists by the length of the first.
  FUZZ_CHECK(a.starts.size() == b.starts.size());
  for (std::size_t i = 0; i < a.starts.size(); ++i)
    FUZZ_CHECK(same_params(a.starts[i].start, b.starts[i].start) &&
               same_value(a.starts[i].loglik, b.starts[i].loglik) &&
               a.starts[i].iterations == b.starts[i].iterations &&
               a.starts[i].ending == b.starts[i].ending);
}

// The exported driver on the arrays of the case: an exact fit with one start
// that ran without breakdown is that driver's fit.
void check_against_driver(const Case& c, const Run& api) {
  // The caller must pass a run that has a result; a refused one has nothing to read here.
  const exlatent::FitResult& r = *api.result;
  const int n_subj = static_cast<int>(c.n_subj), n_class = static_cast<int>(c.n_class);
  const int n_dim = static_cast<int>(c.n_dim), start_level = 1, max_iter = c.options.max_iter;
  const int constrain = c.options.sign_codes ? 1 : 0;
  std::vector<int> pattern(n_dim), sign_code = c.options.sign_codes.value_or(std::vector<int>{});
  // The driver works in place: it reads its starting values from these arrays and leaves its fit
  // in them. They are copies so that the case stays as drawn and the results can be compared
  // below.
  std::vector<double> ez = c.start_table, pi_diag = c.start.pi_diag, mu = c.start.mu,
                      sigma2 = c.start.sigma2;
  // An expectation-first case has no starting table, so this makes a zero-filled one for the
  // driver to write to. For maximisation-first the size is already right and the drawn values
  // stay.
  ez.resize(c.n_subj * c.n_pattern());
  double delta = c.start.delta, loglik = 0.0;
  const double tol = c.options.tol;
  int converged = 0;
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&text, &length);
  std::FILE* const saved = stdout;
  stdout = memory;  // the driver prints to stdout, an assignable FILE* in glibc
  auto* driver = c.options.order == exlatent::Order::MaximisationFirst ? em_zorn_kelt_exchange_me
                                                                       : em_zorn_kelt_exchange;
  driver(&n_subj, &n_class, &n_dim, &start_level, pattern.data(), ez.data(), pi_diag.data(),
         &delta, c.data.data(), mu.data(), sigma2.data(), &loglik, &tol, &constrain,
         sign_code.data(), &max_iter, &converged);
  std::fflush(memory);
  // stdout must point back to the real stream before the memory stream is closed, or later prints
  // would go to a closed FILE.
  stdout = saved;
  std::fclose(memory);
  const std::string trace(text, length);
  std::free(text);

  FUZZ_CHECK(converged == (r.converged ? 1 : 0));
  FUZZ_CHECK(same_params(r.params, {pi_diag, delta, mu, sigma2}));
  FUZZ_CHECK(same_value(r.loglik, loglik));
  if (!r.posterior.empty()) FUZZ_CHECK(same_values(r.posterior, ez));
  FUZZ_CHECK(trace == api.trace);
}

}  // namespace

// Runs the case once on one thread with the table kept, as the reference, and once with drawn
// settings. Both must be refused alike or agree in full; the reference alone then goes on to the
// driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const Case c = draw_case(in);
  const unsigned threads = in.integer(2, 4);
  const bool keep = in.flag();

  const Run single = run(c, 1, true);
  const Run threaded = run(c, threads, keep);
  FUZZ_CHECK(single.refusal == threaded.refusal);
  FUZZ_CHECK(single.result.has_value() == threaded.result.has_value());
  if (!single.result) {
    // A refusal must come before the fit writes anything, so even a partial trace fails here.
    FUZZ_CHECK(single.trace.empty() && threaded.trace.empty());
    return 0;
  }
  check_same_fit(*single.result, *threaded.result);
  FUZZ_CHECK(single.trace == threaded.trace);
  // Without keep the table must be absent, not merely different; the reference always asks for it.
  if (keep) FUZZ_CHECK(same_values(single.result->posterior, threaded.result->posterior));
  else FUZZ_CHECK(threaded.result->posterior.empty());

  // The driver is comparable only for exact numerics, at most one start, a fit without breakdown
  // and a cap of at least 0. For example, a drawn max_iter of -1 is still checked across threads
  // above but goes no further.
  if (c.options.numerics == exlatent::Numerics::Exact && c.options.starts <= 1 &&
      single.result->ending != exlatent::Ending::NumericalBreakdown && c.options.max_iter >= 0)
    check_against_driver(c, single);
  return 0;
}
