#include "factorised/background.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "factorised/elementary.hpp"

namespace exlatent::factorised {
namespace {

constexpr int kMostNewtonSteps = 60;
constexpr int kMostHalvings = 60;
// Above this many free classes the Newton system is replaced by its diagonal
// (the step still never decreases F, it only converges more slowly).
constexpr std::size_t kLargestDenseSystem = 64;

double power(double w, double exponent) { return w > 0 ? exp_of(exponent * log_of(w)) : 0.0; }

std::vector<double> softmax(const std::vector<double>& theta) {
  const double top = *std::max_element(theta.begin(), theta.end());
  std::vector<double> w(theta.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < theta.size(); ++k) sum += w[k] = exp_of(theta[k] - top);
  for (double& v : w) v /= sum;
  return w;
}

// The weights below (or barely above) the least weight held at it, the
// others scaled to take the rest of 1.
std::vector<double> floored(std::vector<double> w) {
  const double hold_below = kLeastBackgroundWeight * (1.0 + 1e-6);  // scaled, they stay above the least
  double held = 0.0, rest = 0.0;
  for (double v : w) (v < hold_below ? held : rest) += v < hold_below ? kLeastBackgroundWeight : v;
  const double scale = (1.0 - held) / rest;
  for (double& v : w) v = v < hold_below ? kLeastBackgroundWeight : v * scale;
  return w;
}

// Solves a x = b in place for a symmetric n x n matrix a (row-major) by
// Cholesky's method; false where a is not clearly positive definite.
bool solve_positive_definite(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, a[i * n + i]);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a[i * n + j];
      for (std::size_t m = 0; m < j; ++m) s -= a[i * n + m] * a[j * n + m];
      if (i == j) {
        if (!(s > 1e-13 * largest)) return false;
        a[i * n + i] = std::sqrt(s);
      } else {
        a[i * n + j] = s / a[j * n + j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = 0; m < i; ++m) b[i] -= a[i * n + m] * b[m];
    b[i] /= a[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t m = i + 1; m < n; ++m) b[i] -= a[m * n + i] * b[m];
    b[i] /= a[i * n + i];
  }
  return true;
}

// Newton's method on theta = log w from `start`, moving the classes in
// `free` (the others keep their theta). Every accepted step has an F no
// smaller than the one before.
std::vector<double> newton(const NondiagonalCounts& counts, const std::vector<double>& start,
                           const std::vector<std::size_t>& free, std::size_t n_dim) {
  const std::vector<double>& c = counts.class_dimensions;
  const double M = counts.subjects, J = static_cast<double>(n_dim);
  double C = 0.0;
  for (double v : c) C += v;
  const std::size_t K = start.size(), n = free.size();
  std::vector<double> theta(K);
  for (std::size_t k = 0; k < K; ++k) theta[k] = log_of(start[k]);
  std::vector<double> w = start, q(K), g(n), h(n * n), trial;
  double f = background_objective(counts, w, n_dim);
  for (int step = 0; step < kMostNewtonSteps && n > 0; ++step) {
    double D = 0.0;
    for (std::size_t k = 0; k < K; ++k) D += q[k] = power(w[k], J);
    const double Z = 1.0 - D;
    // The gradient, and minus the Hessian: M times the covariance of the
    // class counts of a non-diagonal pattern, plus (C - M J)(diag w - w w')
    // (0 but for rounding, since every pattern has J dimensions).
    for (std::size_t a = 0; a < n; ++a) {
      const std::size_t k = free[a];
      g[a] = c[k] - C * w[k] + M * J * (q[k] - w[k] * D) / Z;
      const double ek = J * (w[k] - q[k]) / Z;
      for (std::size_t b = 0; b < n; ++b) {
        const std::size_t l = free[b];
        const double el = J * (w[l] - q[l]) / Z;
        double second = J * (J - 1.0) * w[k] * w[l];
        if (k == l) second += J * w[k] - J * J * q[k];
        const double cov = second / Z - ek * el;
        const double softmax_curvature = (k == l ? w[k] : 0.0) - w[k] * w[l];
        h[a * n + b] = M * cov + (C - M * J) * softmax_curvature;
      }
    }
    std::vector<double> d = g;
    std::vector<double> system = h;
    if (n > kLargestDenseSystem || !solve_positive_definite(system, d, n))
      for (std::size_t a = 0; a < n; ++a) d[a] = h[a * n + a] > 0 ? g[a] / h[a * n + a] : 0.0;
    // Halve the step until F does not decrease.
    bool accepted = false;
    double moved = 0.0;
    for (double alpha = 1.0; !accepted && alpha > 0x1p-60; alpha *= 0.5) {
      std::vector<double> next_theta = theta;
      for (std::size_t a = 0; a < n; ++a) next_theta[free[a]] += alpha * d[a];
      trial = softmax(next_theta);
      const double next_f = background_objective(counts, trial, n_dim);
      if (next_f >= f) {
        accepted = true;
        theta = std::move(next_theta);
        w = trial;
        f = next_f;
        moved = 0.0;
        for (std::size_t a = 0; a < n; ++a) moved = std::max(moved, std::fabs(alpha * d[a]));
      }
    }
    if (!accepted || moved < 1e-12) break;
  }
  return w;
}

}  // namespace

double background_objective(const NondiagonalCounts& counts, std::span<const double> w, std::size_t n_dim) {
  const double J = static_cast<double>(n_dim);
  double D = 0.0;
  for (double v : w) D += power(v, J);
  if (!(D < 1.0)) return -std::numeric_limits<double>::infinity();
  double f = -counts.subjects * std::log1p(-D);
  for (std::size_t k = 0; k < w.size(); ++k)
    if (counts.class_dimensions[k] != 0.0) f += counts.class_dimensions[k] * log_of(w[k]);
  return f;
}

std::vector<double> maximise_background(const NondiagonalCounts& counts, const std::vector<double>& current,
                                        std::size_t n_dim) {
  const std::size_t K = current.size();
  const std::vector<double>& c = counts.class_dimensions;
  if (c.size() != K || !(counts.subjects > 0) || !std::isfinite(counts.subjects)) return current;
  if (K == 2 && n_dim == 2) return current;
  double C = 0.0;
  for (double v : c) {
    if (!std::isfinite(v) || v < 0) return current;
    C += v;
  }
  if (!(C > 0)) return current;

  // The shares of the dimensions: the answer where the w^J vanish.
  std::vector<double> share(K);
  std::size_t top = 0;
  for (std::size_t k = 0; k < K; ++k) {
    share[k] = c[k] / C;
    if (share[k] > share[top]) top = k;
  }
  std::vector<double> best = floored(share);
  // The answer is w = Z share + (w^J), so it differs from the shares by less
  // than half a unit in the last place once every share^(J-1) is below 2^-54.
  if (power(share[top], static_cast<double>(n_dim) - 1.0) >= 0x1p-54) {
    // A class with (almost) no counts stays at the least weight; the class
    // with the most counts is the reference of theta = log w.
    std::vector<std::size_t> free;
    for (std::size_t k = 0; k < K; ++k)
      if (k != top && share[k] > kLeastBackgroundWeight) free.push_back(k);
    // F is concave in theta, so the shares are as good a start as any.
    best = floored(newton(counts, best, free, n_dim));
  }
  // Never worse than where the step started (the floor, or rounding, could
  // make it so), so that an iteration never lowers the likelihood.
  return background_objective(counts, best, n_dim) >= background_objective(counts, current, n_dim) ? best
                                                                                                    : current;
}

}  // namespace exlatent::factorised
