#include "api/starts.hpp"

#include <algorithm>
#include <cmath>

#include "api/checks.hpp"
#include "api/model_rules.hpp"
#include "api/random.hpp"
#include "steps/closing_steps.hpp"

namespace exlatent {

namespace {

// Quantiles of values at increasing levels, each linear between the order
// statistics around position p * (n - 1). Only those order statistics are
// found (nth_element), not the whole order: the values are those of the sorted
// column. The column is reordered; ascending levels let each search start at
// the previous order statistic, above which only larger values lie.
class Quantiles {
 public:
  explicit Quantiles(std::vector<double>& values) : v_(values) {}

  double at(double p) {
    const std::size_t last = v_.size() - 1;
    const double at = p * static_cast<double>(last);
    const auto lo = static_cast<std::size_t>(std::floor(at));
    const std::size_t hi = std::min(lo + 1, last);
    const double frac = at - static_cast<double>(lo);
    const auto begin = v_.begin();
    std::nth_element(begin + static_cast<std::ptrdiff_t>(from_), begin + static_cast<std::ptrdiff_t>(lo),
                     v_.end());
    from_ = lo;
    const double below = v_[lo];
    const double above =
        hi == lo ? below : *std::min_element(begin + static_cast<std::ptrdiff_t>(hi), v_.end());
    return below + (above - below) * frac;
  }

 private:
  std::vector<double>& v_;
  std::size_t from_ = 0;
};

double variance(const std::vector<double>& v) {
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return ss / static_cast<double>(v.size());
}

}  // namespace

std::size_t default_start_spacing(std::size_t n_subjects) {
  constexpr std::size_t most = std::size_t{1} << 16;
  return n_subjects <= most ? 1 : (n_subjects + most - 1) / most;
}

Params default_start(const Observations& data, std::size_t n_classes,
                     const std::optional<std::vector<int>>& sign_codes) {
  detail::check_observations(data, true);
  detail::check_class_count(n_classes);
  const std::size_t n = data.n_subjects, n_dim = data.n_dims, K = n_classes;
  detail::check_sign_codes(sign_codes, n_dim * K);

  Params p;
  p.pi_diag.assign(K, 0.5 / static_cast<double>(K));
  // 0.5 / (K^J - K), the same bits as that division where K^J fits a double
  // exactly, and 0 once it underflows.
  p.delta = delta_of_mass(0.5, K, n_dim);
  p.nondiagonal_mass = 0.5;
  p.mu.resize(n_dim * K);
  p.sigma2.resize(n_dim * K);
  const std::size_t spacing = default_start_spacing(n);
  std::vector<double> column;
  column.reserve(n / spacing + 1);
  for (std::size_t j = 0; j < n_dim; ++j) {
    column.clear();
    for (std::size_t s = 0; s < n; s += spacing)
      if (const double x = data.values[s * n_dim + j]; !std::isnan(x)) column.push_back(x);
    if (column.empty())
      throw InvalidInput("dimension " + std::to_string(j + 1) + " is missing for every subject");
    const double v = variance(column);
    // Too spread in the sample is too spread in the whole column (fit()
    // looks at every value).
    if (!std::isfinite(v)) {
      double largest = 0.0;
      for (double x : column) largest = std::max(largest, std::fabs(x));
      detail::refuse_column_spread(j, largest);
    }
    Quantiles quantiles(column);
    for (std::size_t k = 0; k < K; ++k) {
      p.mu[j * K + k] = quantiles.at((static_cast<double>(k) + 0.5) / static_cast<double>(K));
      p.sigma2[j * K + k] = v > 0.0 ? v : 1.0;
    }
  }
  detail::apply_sign_codes(p, sign_codes);
  return p;
}

}  // namespace exlatent

namespace exlatent::detail {

void apply_sign_codes(Params& p, const std::optional<std::vector<int>>& codes) {
  if (codes) steps::apply_sign_codes(codes->data(), p.mu.data(), p.sigma2.data(), codes->size());
}

Params perturbed_start(const Params& base, const std::optional<std::vector<int>>& codes,
                       std::uint64_t seed, int index) {
  Random random(mix_seed(seed, static_cast<std::uint64_t>(index)));
  Params p = base;
  for (std::size_t i = 0; i < p.mu.size(); ++i) {
    // Both draws are taken for every cell, so a cell's values do not depend on
    // the codes of the cells before it.
    const double z = random.normal(), z2 = random.normal();
    if (codes && (*codes)[i] == 0) continue;
    p.mu[i] = p.mu[i] + 0.5 * std::sqrt(p.sigma2[i]) * z;
    p.sigma2[i] = p.sigma2[i] * std::exp(0.5 * z2);
  }
  apply_sign_codes(p, codes);
  return p;
}

}  // namespace exlatent::detail
