#include "api/model_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "api/checks.hpp"
#include "api/implementation.hpp"

namespace exlatent {

double prior_mass(const Params& p, std::size_t n_dims, Numerics numerics) {
  // Exact numerics read delta, one weight for each of the K^J - K patterns
  // off the diagonal; factorised numerics read their mass.
  double mass = 0.0;
  if (!detail::implementation(numerics).capabilities().holds_mass) {
    const double others = std::pow(static_cast<double>(p.n_classes()), static_cast<double>(n_dims)) -
                          static_cast<double>(p.n_classes());
    mass = p.delta == 0.0 ? 0.0 : others * p.delta;
  } else {
    mass = p.nondiagonal_mass ? *p.nondiagonal_mass : mass_of_delta(p.delta, p.n_classes(), n_dims);
  }
  for (double w : p.pi_diag) mass += w;
  return mass;
}

std::optional<ColumnSpread> column_spread_fault(const Observations& data) {
  const std::size_t n = data.n_subjects, J = data.n_dims;
  if (n == 0 || J == 0 || data.values.size() < n * J) return std::nullopt;
  // First the largest magnitude of each column: where n values of it, each
  // at most twice that far from their mean, cannot overflow a sum of
  // squares, nothing more is needed (every table of sensible values).
  // (A missing cell, NaN, compares false and is passed over.)
  std::vector<double> largest(J, 0.0);
  double* top = largest.data();
  const double* row = data.values.data();
  for (std::size_t s = 0; s < n; ++s, row += J)
    for (std::size_t j = 0; j < J; ++j) {
      const double a = std::fabs(row[j]);
      top[j] = a > top[j] ? a : top[j];
    }
  const double safe = 0.25 * std::sqrt(std::numeric_limits<double>::max() / static_cast<double>(n));
  std::vector<std::size_t> doubtful;
  for (std::size_t j = 0; j < J; ++j)
    if (!(largest[j] <= safe)) doubtful.push_back(j);
  // The others, as a fit's first variance sums them: the mean, then the
  // squared distances from it, in subject order.
  for (std::size_t j : doubtful) {
    double sum = 0.0, observed = 0.0;
    for (std::size_t s = 0; s < n; ++s)
      if (const double x = data.values[s * J + j]; !std::isnan(x)) sum += x, observed += 1;
    if (observed == 0) continue;  // a column with no value is refused as such elsewhere
    const double mean = sum / observed;
    double squares = 0.0;
    for (std::size_t s = 0; s < n; ++s)
      if (const double x = data.values[s * J + j]; !std::isnan(x)) squares += (x - mean) * (x - mean);
    if (!std::isfinite(mean) || !std::isfinite(squares / observed)) return ColumnSpread{j, largest[j]};
  }
  return std::nullopt;
}

}  // namespace exlatent

namespace exlatent::detail {

namespace {

// A sum near 1 with the digits that show how far it is from 1.
std::string sum_text(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

}  // namespace

void check_prior_mass(const Params& start, std::size_t n_dims, Numerics numerics) {
  const double mass = prior_mass(start, n_dims, numerics);
  if (std::fabs(mass - 1.0) <= prior_mass_tolerance) return;
  const bool by_delta = !implementation(numerics).capabilities().holds_mass || !start.nondiagonal_mass;
  const std::string off_diagonal = by_delta ? "delta" : "nondiagonal_mass";
  std::string how;
  if (by_delta) {
    const double others = std::pow(static_cast<double>(start.n_classes()), static_cast<double>(n_dims)) -
                          static_cast<double>(start.n_classes());
    how = " (the weights plus " + format_real(others) + " x delta)";
  }
  throw InvalidInput("pi_diag and " + off_diagonal + " give a prior mass of " + sum_text(mass) + how +
                         ", not 1: the weights of the diagonal and the other patterns sum to 1",
                     InputPlace{"pi_diag", std::nullopt, std::nullopt, std::nullopt, off_diagonal});
}

void refuse_column_spread(std::size_t dimension, double largest) {
  throw InvalidInput("observations: dimension " + std::to_string(dimension + 1) + ": values up to " +
                     format_real(largest) +
                         " in magnitude are too far apart for their variance to be a double; rescale the dimension",
                     InputPlace{"observations", std::nullopt, dimension, std::nullopt, ""});
}

void check_column_spread(const Observations& data) {
  if (const auto fault = column_spread_fault(data)) refuse_column_spread(fault->dimension, fault->largest);
}

}  // namespace exlatent::detail
