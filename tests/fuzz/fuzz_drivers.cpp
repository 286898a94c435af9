// The two exported drivers on small random fits, inside and outside their
// preconditions, every array sized exactly (and empty where the call must be
// rejected before it reads any array). Checks:
//   - a call is rejected exactly when it breaks a precondition of the header,
//     with a code of one of the preconditions it breaks;
//   - a rejected call changes nothing but converged and prints nothing;
//   - no call writes an argument that is input only;
//   - an accepted call gives converged 0 or 1 (1 only with a finite
//     log-likelihood), leaves everything as passed when no iteration runs,
//     and gives the same bits and trace bytes as the fit composed literally
//     from the building blocks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "exports/fit.hpp"
#include "reference/numerics.hpp"
#include "exlatent.h"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"
#include "model/pattern.hpp"

using exlatent::fuzz::FuzzInput;
using exlatent::fuzz::same_bits;
using exlatent::fuzz::same_values;

namespace {

// The seventeen arguments of one driver call.
struct Call {
  int n_subj = 0, n_class = 0, n_dim = 0, start_level = 1;
  std::vector<int> pattern;
  std::vector<double> ez, pi_diag;
  double delta = 0.0;
  std::vector<double> x, mu, sigma2;
  double loglik = 0.0, tol = 0.0;
  int constrain = 0;
  std::vector<int> sign_code;
  int max_iter = 0, converged = 12345;
  bool maximisation_first = false;

  exlatent::reference::FitArgs args() {
    return {&n_subj, &n_class, &n_dim, &start_level, pattern.data(), ez.data(), pi_diag.data(),
            &delta, x.data(), mu.data(), sigma2.data(), &loglik, &tol, &constrain,
            sign_code.data(), &max_iter, &converged};
  }
  exlatent::reference::Order order() const {
    return maximisation_first ? exlatent::reference::Order::MaximisationFirst
                              : exlatent::reference::Order::ExpectationFirst;
  }
};

// Every output bit for bit; with `any_nan_sign`, a NaN matches any NaN.
bool same_outputs(const Call& a, const Call& b, bool any_nan_sign = false) {
  auto same = [&](const auto& u, const auto& v) {
    return any_nan_sign ? same_values(u, v) : same_bits(u, v);
  };
  return same(a.ez, b.ez) && same(a.pi_diag, b.pi_diag) && same(a.delta, b.delta) &&
         same(a.mu, b.mu) && same(a.sigma2, b.sigma2) && same(a.loglik, b.loglik) &&
         a.converged == b.converged;
}

// When two NaNs of opposite sign meet in an addition or a multiplication,
// which one comes out is the compiler's choice of operand order (IEEE 754
// leaves it open, and the compiler treats both operations as commutative).
// Two ways of computing a fit therefore agree on where a NaN is, not on its
// sign, nor on whether the trace prints it as "nan" or "-nan".
std::string without_nan_signs(std::string trace) {
  for (std::size_t at = trace.find("-nan"); at != std::string::npos; at = trace.find("-nan", at))
    trace.erase(at, 1);
  return trace;
}

// For a finding: the shape of the call and the first output that differs.
void report_difference(const Call& passed, const Call& a, const Call& b) {
  std::fprintf(stderr, "N %d K %d J %d order %s constrain %d max_iter %d tol %g\n", passed.n_subj,
               passed.n_class, passed.n_dim, passed.maximisation_first ? "m" : "e",
               passed.constrain, passed.max_iter, passed.tol);
  auto first = [](const char* name, const std::vector<double>& u, const std::vector<double>& v) {
    for (std::size_t i = 0; i < u.size() && i < v.size(); ++i)
      if (!same_bits(u[i], v[i])) {
        std::fprintf(stderr, "%s[%zu]: %.17g vs %.17g\n", name, i, u[i], v[i]);
        return;
      }
  };
  first("ez", a.ez, b.ez);
  first("pi_diag", a.pi_diag, b.pi_diag);
  first("mu", a.mu, b.mu);
  first("sigma2", a.sigma2, b.sigma2);
  std::fprintf(stderr, "delta %.17g vs %.17g, loglik %.17g vs %.17g, converged %d vs %d\n",
               a.delta, b.delta, a.loglik, b.loglik, a.converged, b.converged);
}

void report_trace_difference(const Call& passed, const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line_start = at == 0 ? 0 : a.rfind('\n', at - 1) + 1;
  const int line = static_cast<int>(std::count(a.begin(), a.begin() + line_start, '\n')) + 1;
  auto line_of = [&](const std::string& t) { return t.substr(line_start, t.find('\n', line_start) - line_start); };
  std::fprintf(stderr, "N %d K %d J %d order %s constrain %d: trace line %d: \"%s\" vs \"%s\"\n",
               passed.n_subj, passed.n_class, passed.n_dim, passed.maximisation_first ? "m" : "e",
               passed.constrain, line, line_of(a).c_str(), line_of(b).c_str());
}

bool same_inputs(const Call& a, const Call& b) {
  return a.n_subj == b.n_subj && a.n_class == b.n_class && a.n_dim == b.n_dim &&
         a.start_level == b.start_level && same_bits(a.x, b.x) && same_bits(a.tol, b.tol) &&
         a.constrain == b.constrain && same_bits(a.sign_code, b.sign_code) &&
         a.max_iter == b.max_iter;
}

constexpr double kLimit = 2147483648.0;  // 2^31

// Counts that the driver must refuse before it reads any array.
void draw_refused_counts(FuzzInput& in, Call& c) {
  if (in.flag()) {
    c.n_subj = in.integer(-2, 4);
    c.n_class = in.integer(-1, 4);
    c.n_dim = in.integer(-1, 4);
    if (c.n_subj >= 1 && c.n_class >= 2 && c.n_dim >= 2) c.n_subj = in.integer(-2, 0);
  } else {
    // Positions that 32-bit arithmetic cannot hold.
    c.n_class = in.integer(2, 64);
    c.n_dim = in.integer(2, 40);
    c.n_subj = in.integer(1, 1 << 16) * in.integer(1, (1 << 15) - 1);
    const double n_pattern = std::pow(double(c.n_class), double(c.n_dim));
    if (n_pattern < kLimit && c.n_subj * n_pattern < kLimit && double(c.n_subj) * c.n_dim < kLimit)
      c.n_subj = std::numeric_limits<int>::max();
  }
}

Call draw_call(FuzzInput& in) {
  Call c;
  c.maximisation_first = in.flag();
  c.constrain = in.integer(-2, 3);
  c.max_iter = in.integer(-1, 6);
  constexpr double tols[] = {1e-6, 1e-3, 0.0, -1.0, 1.0, 1e-12};
  const int t = in.integer(0, 6);
  c.tol = t < 6 ? tols[t] : in.real();
  c.delta = in.integer(0, 7) != 0 ? in.integer(1, 64) / 4096.0 : in.real();
  if (in.integer(0, 15) == 0) {
    draw_refused_counts(in, c);
    return c;
  }
  c.n_subj = in.integer(1, 5);
  c.n_class = in.integer(2, 3);
  c.n_dim = in.integer(2, c.n_class == 2 ? 5 : 4);
  c.start_level = in.integer(0, 15) != 0 ? 1 : in.integer(-1, 3);
  const int n_pattern = exlatent::model::pattern_count(c.n_class, c.n_dim);
  const int cells = c.n_dim * c.n_class;
  c.pattern.resize(c.n_dim);
  for (auto& p : c.pattern) p = in.integer(-5, 5);
  c.x.resize(static_cast<std::size_t>(c.n_subj) * c.n_dim);
  for (auto& v : c.x) v = in.integer(0, 31) != 0 ? in.finite_real() : in.real();
  c.mu.resize(cells);
  c.sigma2.resize(cells);
  c.sign_code.resize(cells);
  for (auto& v : c.mu) v = in.finite_real() / 8;
  for (auto& v : c.sigma2) v = in.variance();
  for (auto& v : c.sign_code) v = in.integer(-2, 2);
  c.pi_diag.resize(c.n_class);
  for (auto& v : c.pi_diag) v = in.integer(0, 7) != 0 ? in.integer(1, 256) / 512.0 : in.real();
  c.ez.resize(static_cast<std::size_t>(c.n_subj) * n_pattern);
  const bool table = in.integer(0, 7) != 0;
  for (auto& v : c.ez) v = table ? in.integer(0, 255) / (256.0 * n_pattern) : in.real();
  return c;
}

// The header's preconditions, written out from its text: the set of codes
// that the call deserves (empty: it must run).
std::set<int> broken_preconditions(const Call& c) {
  std::set<int> codes;
  if (c.n_subj < 1 || c.n_class < 2 || c.n_dim < 2) return {EXLATENT_REJECT_COUNTS};
  if (c.start_level != 1) codes.insert(EXLATENT_REJECT_START_LEVEL);
  const double n_pattern = std::pow(double(c.n_class), double(c.n_dim));
  if (double(c.n_subj) * n_pattern >= kLimit || double(c.n_subj) * c.n_dim >= kLimit ||
      double(c.n_dim) * c.n_class >= kLimit) {
    codes.insert(EXLATENT_REJECT_SIZE);
    return codes;
  }
  for (double v : c.sigma2)
    if (!(v > 0.0 && std::isfinite(v))) codes.insert(EXLATENT_REJECT_VARIANCE);
  for (double v : c.x)
    if (!std::isfinite(v)) codes.insert(EXLATENT_REJECT_OBSERVATION);
  if (c.constrain >= 1 && c.delta == 0.0) codes.insert(EXLATENT_REJECT_DELTA);
  if (c.maximisation_first) {
    double sum = 0.0;
    bool finite = true;
    for (double v : c.ez) {
      finite = finite && std::isfinite(v);
      sum += v;
    }
    if (!finite || sum == 0.0) codes.insert(EXLATENT_REJECT_START_TABLE);
  }
  return codes;
}

// Runs `fit` with stdout going to memory and returns what it printed.
template <class Fit>
std::string printed_by(Fit fit) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&text, &length);
  FUZZ_CHECK(memory != nullptr);
  std::FILE* const saved = stdout;
  stdout = memory;  // glibc's stdout is an assignable FILE*; the drivers print to it
  fit(memory);
  std::fflush(memory);
  stdout = saved;
  std::fclose(memory);
  std::string printed(text, length);
  std::free(text);
  return printed;
}

void call_exported(Call& c) {
  auto* driver = c.maximisation_first ? em_zorn_kelt_exchange_me : em_zorn_kelt_exchange;
  driver(&c.n_subj, &c.n_class, &c.n_dim, &c.start_level, c.pattern.data(), c.ez.data(),
         c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(), c.sigma2.data(), &c.loglik, &c.tol,
         &c.constrain, c.sign_code.data(), &c.max_iter, &c.converged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const Call passed = draw_call(in);
  Call fitted = passed;
  const std::string trace = printed_by([&](std::FILE*) { call_exported(fitted); });

  FUZZ_CHECK(same_inputs(fitted, passed));
  const std::set<int> broken = broken_preconditions(passed);
  if (fitted.converged < 0) {
    FUZZ_CHECK(broken.count(fitted.converged) == 1);
    FUZZ_CHECK(trace.empty());
    Call unchanged = fitted;
    unchanged.converged = passed.converged;
    FUZZ_CHECK(same_outputs(unchanged, passed) && same_bits(fitted.pattern, passed.pattern));
    return 0;
  }
  FUZZ_CHECK(broken.empty());
  FUZZ_CHECK(fitted.converged == 0 || fitted.converged == 1);
  if (fitted.converged == 1) FUZZ_CHECK(std::isfinite(fitted.loglik));
  if (passed.max_iter <= 0) {
    Call as_passed = fitted;
    as_passed.loglik = passed.loglik;
    as_passed.converged = passed.converged;
    FUZZ_CHECK(fitted.converged == 0 && same_outputs(as_passed, passed));
  }

  Call reference = passed;
  const std::string reference_trace = printed_by([&](std::FILE* out) {
    exlatent::exports::run_fit(reference.args(), reference.order(),
                              exlatent::reference::numerics(), out);
  });
  if (!same_outputs(fitted, reference, true)) report_difference(passed, fitted, reference);
  FUZZ_CHECK(same_outputs(fitted, reference, true));
  const std::string unsigned_trace = without_nan_signs(trace);
  const std::string unsigned_reference = without_nan_signs(reference_trace);
  if (unsigned_trace != unsigned_reference)
    report_trace_difference(passed, unsigned_trace, unsigned_reference);
  FUZZ_CHECK(unsigned_trace == unsigned_reference);
  return 0;
}
