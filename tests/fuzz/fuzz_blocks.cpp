// The eight building blocks on arbitrary arguments inside their documented
// limits (and the guarded ones just outside), every array sized exactly so
// that AddressSanitizer sees any access past its end. Besides "no crash", it
// checks what holds whatever the numbers are:
//   - the m-th pattern that the recursion visits from a prefix has the index
//     start + m, and a held dimension keeps its class;
//   - each recursive function leaves pattern as documented, never writes its
//     level, and nest_ez_k writes exactly the positions it visits, each with
//     the value composed from the other blocks;
//   - the mean denominators of all classes add up to the sum of the visited
//     posteriors, and the mean and variance numerators are the observation
//     (squared deviation) times the denominator, up to rounding;
//   - diagonal part + delta * pattern sum is the weighted sum of the pattern
//     densities, up to rounding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "exlatent.h"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"
#include "model/pattern.hpp"

using exlatent::fuzz::FuzzInput;
using exlatent::fuzz::same_bits;
using exlatent::fuzz::same_value;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Reference sums are flat and in extended precision, so their own rounding
// is negligible; the bound covers the library's nested sum, whose every leaf
// passes through one sum of at most K terms per level.
double rounding_bound(int n_class, int n_dim) { return 2 * (n_dim * n_class + n_class + 6) * kEps; }

struct Case {
  int n_subj, n_class, n_dim, n_pattern;
  std::vector<double> x, mu, sigma2, pi_diag, ez;
  double delta;
  int subj, level, dim, cls;
  std::vector<int> pattern;  // a valid prefix before level-1, anything after
  std::vector<int> full;     // a complete pattern

  // Row-major position of a pattern index in row subj.
  std::ptrdiff_t at(int index) const {
    return static_cast<std::ptrdiff_t>(subj - 1) * n_pattern + index;
  }
  // The patterns that keep pattern[0..level-2]: indices first .. first+count-1.
  int completions() const { return static_cast<int>(std::pow(n_class, n_dim - level + 1)); }
  int first_completion() const {
    std::int64_t prefix = 0;
    for (int j = 0; j < level - 1; ++j) prefix = prefix * n_class + pattern[j];
    return static_cast<int>(prefix * completions());
  }
  bool is_diagonal(const std::vector<int>& p) const {
    return std::all_of(p.begin(), p.end(), [&](int k) { return k == p[0]; });
  }
  std::vector<int> classes_of(int index) const {
    std::vector<int> p(n_dim);
    for (int j = n_dim - 1; j >= 0; --j, index /= n_class) p[j] = index % n_class;
    return p;
  }
};

Case draw_case(FuzzInput& in) {
  Case c{};
  c.n_class = in.integer(1, 4);
  c.n_dim = in.integer(1, 5);
  c.n_subj = in.integer(1, 3);
  c.n_pattern = exlatent::model::pattern_count(c.n_class, c.n_dim);
  c.subj = in.integer(1, c.n_subj);
  c.level = in.integer(1, c.n_dim + 1);
  c.dim = in.integer(1, c.n_dim);
  // A class outside 0..K-1 is documented (it matches nothing) only while the
  // recursion reaches the held dimension.
  c.cls = c.level <= c.dim ? in.integer(-2, c.n_class + 1) : in.integer(0, c.n_class - 1);
  c.pattern.resize(c.n_dim);
  for (int j = 0; j < c.n_dim; ++j)
    c.pattern[j] = j < c.level - 1 ? in.integer(0, c.n_class - 1) : in.integer(-9, 9);
  c.full.resize(c.n_dim);
  for (auto& v : c.full) v = in.integer(0, c.n_class - 1);
  c.x.resize(static_cast<std::size_t>(c.n_subj) * c.n_dim);
  for (auto& v : c.x) v = in.real();
  c.mu.resize(c.n_dim * c.n_class);
  c.sigma2.resize(c.mu.size());
  for (auto& v : c.mu) v = in.real();
  for (auto& v : c.sigma2) v = in.variance();
  c.pi_diag.resize(c.n_class);
  for (auto& v : c.pi_diag) v = in.real();
  c.delta = in.real();
  c.ez.resize(static_cast<std::size_t>(c.n_subj) * c.n_pattern);
  for (auto& v : c.ez) v = in.real();
  return c;
}

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// After a recursion from `level`: the prefix as the caller set it, K-1 from
// level-1 on, except the held dimension (if reached), which holds cls.
void check_pattern_left(const Case& c, const std::vector<int>& after, int held_dim) {
  for (int j = 0; j < c.n_dim; ++j) {
    if (j < c.level - 1) FUZZ_CHECK(after[j] == c.pattern[j]);
    else if (j == held_dim - 1) FUZZ_CHECK(after[j] == c.cls);
    else FUZZ_CHECK(after[j] == c.n_class - 1);
  }
}

void check_index(const Case& c) {
  std::uint64_t expected = 0;
  const std::vector<int>& p = c.full;
  for (int length = 1; length <= c.n_dim; ++length) {
    expected = expected * c.n_class + p[length - 1];
    FUZZ_CHECK(index_of(&c.n_class, &length, p.data()) == static_cast<int>(expected));
  }
}

// The recursion itself, with a leaf that asks the exported index_of where it
// stands: from a prefix the m-th visit is the pattern first + m; with a held
// dimension the visits keep its class and still come in increasing order.
void check_visit_order(const Case& c) {
  std::vector<int> pattern = c.pattern;
  int m = 0;
  const int first = c.first_completion();
  auto in_order = [&] {
    FUZZ_CHECK(index_of(&c.n_class, &c.n_dim, pattern.data()) == first + m);
    ++m;
    return 0.0;
  };
  exlatent::model::nested_pattern_sum(c.n_class, c.n_dim, c.level, pattern.data(), {}, in_order);
  FUZZ_CHECK(m == c.completions());

  pattern = c.pattern;
  int last = -1, visits = 0;
  auto held = [&] {
    const int index = index_of(&c.n_class, &c.n_dim, pattern.data());
    FUZZ_CHECK(index > last && index >= first && index < first + c.completions());
    if (c.level <= c.dim) FUZZ_CHECK(pattern[c.dim - 1] == c.cls);
    last = index;
    ++visits;
    return 0.0;
  };
  exlatent::model::nested_pattern_sum(c.n_class, c.n_dim, c.level, pattern.data(),
                                      {c.dim, c.cls}, held);
  const bool cls_valid = c.cls >= 0 && c.cls < c.n_class;
  const int expected = c.level > c.dim ? c.completions() : cls_valid ? c.completions() / c.n_class : 0;
  FUZZ_CHECK(visits == expected);
}

double density_of(const Case& c, std::vector<int> p) {
  return prod_of(&c.n_subj, &c.n_class, &c.n_dim, &c.subj, &c.n_dim, p.data(), c.x.data(),
                 c.mu.data(), c.sigma2.data());
}

void check_likelihood_parts(const Case& c) {
  std::vector<int> pattern = c.pattern;
  const int level = c.level;
  const double sum = nest_of_fkeltpart2_k(&c.n_subj, &c.n_class, &c.n_dim, &c.subj, &level,
                                          pattern.data(), c.x.data(), c.mu.data(), c.sigma2.data());
  FUZZ_CHECK(level == c.level);
  check_pattern_left(c, pattern, 0);

  // Densities are never negative: the nested sum of the completions is their
  // flat sum up to one rounding per level and per class.
  long double flat = 0.0;
  for (int q = c.first_completion(); q < c.first_completion() + c.completions(); ++q)
    flat += density_of(c, c.classes_of(q));
  const double rounding = rounding_bound(c.n_class, c.n_dim);
  if (std::isfinite(static_cast<double>(flat)) && std::isfinite(sum))
    FUZZ_CHECK(std::fabs(sum - flat) <= rounding * flat + c.completions() * 4 * kTiny);

  if (c.level != 1) return;
  const double diagonal = fkeltpart1_k(&c.n_subj, &c.n_class, &c.n_dim, &c.subj,
                                       c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(),
                                       c.sigma2.data());
  const double likelihood = diagonal + c.delta * sum;
  long double weighted = 0.0, bound = 0.0;
  for (int q = 0; q < c.n_pattern; ++q) {
    const std::vector<int> p = c.classes_of(q);
    const double d = density_of(c, p);
    const bool diagonal_pattern = c.is_diagonal(p);
    const double w = diagonal_pattern ? c.pi_diag[p[0]] : c.delta;
    weighted += w * d;
    bound += std::fabs(w) * d + (diagonal_pattern ? 2 * std::fabs(c.delta) * d : 0.0);
  }
  bound += std::fabs(c.delta) * sum;
  if (std::isfinite(static_cast<double>(bound)) && std::isfinite(likelihood))
    FUZZ_CHECK(std::fabs(likelihood - weighted) <= 2 * rounding * bound + c.n_pattern * 8 * kTiny);
}

void check_posterior_row(const Case& c) {
  std::vector<int> pattern = c.pattern;
  std::vector<double> ez = c.ez;
  const int level = c.level;
  nest_ez_k(&c.n_subj, &c.n_class, &c.n_dim, &c.subj, &level, pattern.data(), ez.data(),
            c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(), c.sigma2.data());
  FUZZ_CHECK(level == c.level);
  check_pattern_left(c, pattern, 0);

  std::vector<int> own(c.n_dim);
  const int one = 1;
  const double diagonal = fkeltpart1_k(&c.n_subj, &c.n_class, &c.n_dim, &c.subj,
                                       c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(),
                                       c.sigma2.data());
  const double sum = nest_of_fkeltpart2_k(&c.n_subj, &c.n_class, &c.n_dim, &c.subj, &one,
                                          own.data(), c.x.data(), c.mu.data(), c.sigma2.data());
  const int first = c.first_completion();
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(ez.size()); ++i) {
    const std::ptrdiff_t row_start = c.at(0);
    const bool visited = i >= row_start + first && i < row_start + first + c.completions();
    if (!visited) {
      FUZZ_CHECK(same_bits(ez[i], c.ez[i]));
      continue;
    }
    const double d = density_of(c, c.classes_of(static_cast<int>(i - row_start)));
    FUZZ_CHECK(same_value(ez[i], (c.delta * d) / (c.delta * sum + diagonal)));
  }
}

void check_cell_sums(const Case& c) {
  auto call = [&](decltype(&nest_of_mu_jj_den_k) block, int cls, std::vector<int>& pattern) {
    const int level = c.level, dim = c.dim;
    const double v = block(&c.n_subj, &c.n_class, &c.n_dim, &c.subj, &level, &dim, &cls,
                           pattern.data(), c.ez.data(), c.pi_diag.data(), c.x.data(),
                           c.mu.data(), c.sigma2.data());
    FUZZ_CHECK(level == c.level && dim == c.dim);
    return v;
  };
  std::vector<int> pattern = c.pattern;
  const double num = call(nest_of_mu_jj_num_k, c.cls, pattern);
  const double den = call(nest_of_mu_jj_den_k, c.cls, pattern);
  const double var = call(nest_of_sigma_jj_num_k, c.cls, pattern);

  const bool cls_valid = c.cls >= 0 && c.cls < c.n_class;
  if (!cls_valid) {
    // Nothing matches at the held dimension: 0.0, and the pattern from the
    // held dimension on is as the caller left it.
    FUZZ_CHECK(same_bits(num, 0.0) && same_bits(den, 0.0) && same_bits(var, 0.0));
    for (int j = 0; j < c.n_dim; ++j) {
      if (j < c.level - 1 || j >= c.dim - 1) FUZZ_CHECK(pattern[j] == c.pattern[j]);
      else FUZZ_CHECK(pattern[j] == c.n_class - 1);
    }
    return;
  }
  check_pattern_left(c, pattern, c.level <= c.dim ? c.dim : 0);

  // The visited posteriors and the bounds of their rounding.
  const int first = c.first_completion();
  long double visited = 0.0, visited_abs = 0.0, held_abs = 0.0;
  for (int q = first; q < first + c.completions(); ++q) {
    const double e = c.ez[c.at(q)];
    visited += e;
    visited_abs += std::fabs(e);
    if (c.level > c.dim || c.classes_of(q)[c.dim - 1] == c.cls) held_abs += std::fabs(e);
  }
  if (!all_finite(c.ez) || !std::isfinite(static_cast<double>(visited_abs))) return;
  const double rounding = rounding_bound(c.n_class, c.n_dim);
  const double slack = c.completions() * 8 * kTiny;

  // Denominators of all classes together count every visited pattern once.
  std::vector<int> scratch = c.pattern;
  long double all_classes = 0.0;
  std::vector<double> dens(c.n_class);
  for (int k = 0; k < c.n_class; ++k) all_classes += dens[k] = call(nest_of_mu_jj_den_k, k, scratch);
  if (c.level <= c.dim) {
    FUZZ_CHECK(std::fabs(all_classes - visited) <= rounding * visited_abs + slack);
  } else {
    // Past the held dimension nothing is held: every class gives one sum.
    for (int k = 0; k < c.n_class; ++k) FUZZ_CHECK(same_bits(dens[k], dens[0]));
    FUZZ_CHECK(std::fabs(dens[0] - visited) <= rounding * visited_abs + slack);
  }

  const double xv = c.x[static_cast<std::size_t>(c.subj - 1) * c.n_dim + c.dim - 1];
  const double deviation = xv - c.mu[static_cast<std::size_t>(c.dim - 1) * c.n_class + c.cls];
  const double num_bound = static_cast<double>(std::fabs(xv) * held_abs);
  const double var_bound =
      static_cast<double>(held_abs * std::fabs(deviation) * std::fabs(deviation));
  // Below the normal range a product is rounded to a multiple of the
  // smallest subnormal, and a later factor scales that error up.
  if (std::isfinite(num_bound) && std::isfinite(num))
    FUZZ_CHECK(std::fabs(num - xv * den) <= rounding * num_bound + slack * (1 + std::fabs(xv)));
  if (std::isfinite(var_bound) && std::isfinite(var))
    FUZZ_CHECK(std::fabs(var - (den * deviation) * deviation) <=
               rounding * var_bound + slack * (1 + std::fabs(deviation)));
}

// Counts, subject, level or held dimension that the blocks refuse: NaN (or
// -1 from index_of) and no array touched.
void check_refused(FuzzInput& in, const Case& c) {
  int n_class = c.n_class, n_dim = c.n_dim, subj = c.subj, level = c.level, dim = c.dim;
  const int which = in.integer(0, 5);
  const int bad = in.integer(-3, 0);
  if (which == 0) n_class = bad;
  if (which == 1) n_dim = bad;
  if (which == 2) subj = bad;
  if (which == 3) level = bad;
  if (which == 4) dim = bad;
  if (which == 5) dim = c.n_dim + 1 + in.integer(0, 2);
  std::vector<int> pattern = c.pattern;
  std::vector<double> ez = c.ez;
  const int* p = pattern.data();
  if (which <= 1) FUZZ_CHECK(index_of(&n_class, &n_dim, p) == -1);
  if (which <= 3) {
    const int* length = which == 3 ? &level : &n_dim;
    FUZZ_CHECK(std::isnan(prod_of(&c.n_subj, &n_class, &n_dim, &subj, length, p, c.x.data(),
                                  c.mu.data(), c.sigma2.data())));
    if (which != 3)
      FUZZ_CHECK(std::isnan(fkeltpart1_k(&c.n_subj, &n_class, &n_dim, &subj, c.pi_diag.data(),
                                         &c.delta, c.x.data(), c.mu.data(), c.sigma2.data())));
    FUZZ_CHECK(std::isnan(nest_of_fkeltpart2_k(&c.n_subj, &n_class, &n_dim, &subj, &level,
                                               pattern.data(), c.x.data(), c.mu.data(),
                                               c.sigma2.data())));
    nest_ez_k(&c.n_subj, &n_class, &n_dim, &subj, &level, pattern.data(), ez.data(),
              c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(), c.sigma2.data());
  }
  for (auto block : {nest_of_mu_jj_num_k, nest_of_mu_jj_den_k, nest_of_sigma_jj_num_k})
    FUZZ_CHECK(std::isnan(block(&c.n_subj, &n_class, &n_dim, &subj, &level, &dim, &c.cls,
                                pattern.data(), ez.data(), c.pi_diag.data(), c.x.data(),
                                c.mu.data(), c.sigma2.data())));
  FUZZ_CHECK(same_bits(pattern, c.pattern) && same_bits(ez, c.ez));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const Case c = draw_case(in);
  check_index(c);
  check_visit_order(c);
  check_likelihood_parts(c);
  check_posterior_row(c);
  check_cell_sums(c);
  check_refused(in, c);
  return 0;
}
