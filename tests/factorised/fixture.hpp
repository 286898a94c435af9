// Data and parameters for the factorised engine's tests, and the model
// evaluated by enumerating every one of the K^J class patterns in logs (the
// reference: it shares no code with the engine).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "factorised/factorised.hpp"

namespace exlatent::testing {

namespace fz = exlatent::factorised;

struct Table {
  std::size_t n_subj = 0, n_dim = 0, n_class = 0;
  std::vector<double> x;  // N x J, NaN = missing
  fz::Problem problem() const { return {x.data(), n_subj, n_dim, n_class}; }
};

// The class means of the simulations: K classes spread evenly around 0.
inline double class_mean(std::size_t k, std::size_t n_class, double spacing) {
  return (static_cast<double>(k) - 0.5 * static_cast<double>(n_class - 1)) * spacing;
}

// Half the subjects on a diagonal pattern, the rest on a pattern drawn
// uniformly; each cell missing with probability `missing`, keeping at least
// one observed cell per subject and per dimension.
inline Table simulate(std::uint64_t seed, std::size_t n, std::size_t J, std::size_t K, double missing = 0.0,
                      double spacing = 2.5) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  Table t{n, J, K, std::vector<double>(n * J)};
  for (std::size_t s = 0; s < n; ++s) {
    const bool diagonal = u(rng) < 0.5;
    const std::size_t kd = rng() % K;
    std::size_t observed = 0;
    for (std::size_t j = 0; j < J; ++j) {
      const std::size_t k = diagonal ? kd : rng() % K;
      double v = class_mean(k, K, spacing) + z(rng);
      if (u(rng) < missing) v = std::numeric_limits<double>::quiet_NaN();
      else ++observed;
      t.x[s * J + j] = v;
    }
    if (observed == 0) t.x[s * J + rng() % J] = z(rng);
  }
  for (std::size_t j = 0; j < J; ++j) t.x[j] = std::isnan(t.x[j]) ? 0.25 : t.x[j];  // subject 1 sees all
  return t;
}

// Starting values near the simulation's classes, perturbed.
inline fz::Parameters start_values(std::uint64_t seed, std::size_t J, std::size_t K, double spacing = 2.5,
                                   std::vector<double> background = {}) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  fz::Parameters p;
  p.pi_diag.resize(K);
  double total = 0;
  for (auto& w : p.pi_diag) total += w = 0.5 + u(rng);
  for (auto& w : p.pi_diag) w *= 0.5 / total;
  p.nondiagonal_mass = 0.5;
  p.mu.resize(J * K);
  p.sigma2.resize(J * K);
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      p.mu[j * K + k] = class_mean(k, K, spacing) + 0.6 * (u(rng) - 0.5);
      p.sigma2[j * K + k] = 0.7 + 0.6 * u(rng);
    }
  p.background = std::move(background);
  return p;
}

// Everything the model says about a table, by enumeration of all patterns.
struct Enumerated {
  std::size_t n_pattern = 0;
  std::vector<double> subject_loglik;  // N
  std::vector<double> posterior;       // N x K^J
  double loglik = 0;
};

inline std::vector<int> classes_of(std::size_t index, std::size_t K, std::size_t J) {
  std::vector<int> p(J);
  for (std::size_t j = J; j-- > 0;) {
    p[j] = static_cast<int>(index % K);
    index /= K;
  }
  return p;
}

inline Enumerated enumerate(const Table& t, const fz::Parameters& p) {
  const std::size_t N = t.n_subj, J = t.n_dim, K = t.n_class;
  std::vector<double> w = p.background;
  if (w.empty()) w.assign(K, 1.0 / K);
  double diagonal_share = 0;
  for (double v : w) diagonal_share += std::pow(v, static_cast<double>(J));
  const double log_z = std::log(1.0 - diagonal_share);
  Enumerated e;
  e.n_pattern = 1;
  for (std::size_t j = 0; j < J; ++j) e.n_pattern *= K;
  e.subject_loglik.resize(N);
  e.posterior.resize(N * e.n_pattern);
  std::vector<double> lp(e.n_pattern);
  for (std::size_t s = 0; s < N; ++s) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t q = 0; q < e.n_pattern; ++q) {
      const std::vector<int> P = classes_of(q, K, J);
      bool diagonal = true;
      for (int c : P) diagonal = diagonal && c == P[0];
      double v = diagonal ? std::log(p.pi_diag[P[0]]) : std::log(p.nondiagonal_mass) - log_z;
      for (std::size_t j = 0; j < J; ++j) {
        if (!diagonal) v += std::log(w[P[j]]);
        const double xv = t.x[s * J + j];
        if (std::isnan(xv)) continue;  // factor 1: the dimension is integrated out
        const double m = p.mu[j * K + P[j]], var = p.sigma2[j * K + P[j]];
        v += -0.5 * (xv - m) * (xv - m) / var - 0.5 * std::log(6.2831853 * var);
      }
      lp[q] = v;
      top = std::max(top, v);
    }
    double sum = 0;
    for (double v : lp) sum += std::exp(v - top);
    const double ll = top + std::log(sum);
    e.subject_loglik[s] = ll;
    e.loglik += ll;
    for (std::size_t q = 0; q < e.n_pattern; ++q) e.posterior[s * e.n_pattern + q] = std::exp(lp[q] - ll);
  }
  return e;
}

// One maximisation step from enumerated posteriors: weights, mass, means,
// then variances about the new means.
inline fz::Parameters maximise(const Table& t, const Enumerated& e, const fz::Parameters& from) {
  const std::size_t N = t.n_subj, J = t.n_dim, K = t.n_class;
  fz::Parameters p = from;
  std::vector<double> diag(K, 0.0);
  double nondiag = 0;
  std::vector<double> a(J * K, 0.0), b(J * K, 0.0), v(J * K, 0.0);
  for (std::size_t s = 0; s < N; ++s)
    for (std::size_t q = 0; q < e.n_pattern; ++q) {
      const std::vector<int> P = classes_of(q, K, J);
      bool diagonal = true;
      for (int c : P) diagonal = diagonal && c == P[0];
      const double post = e.posterior[s * e.n_pattern + q];
      (diagonal ? diag[P[0]] : nondiag) += post;
      for (std::size_t j = 0; j < J; ++j) {
        const double xv = t.x[s * J + j];
        if (std::isnan(xv)) continue;
        a[j * K + P[j]] += post * xv;
        b[j * K + P[j]] += post;
      }
    }
  double total = nondiag;
  for (double d : diag) total += d;
  for (std::size_t k = 0; k < K; ++k) p.pi_diag[k] = diag[k] / total;
  p.nondiagonal_mass = nondiag / total;
  for (std::size_t i = 0; i < J * K; ++i) p.mu[i] = a[i] / b[i];
  for (std::size_t s = 0; s < N; ++s)
    for (std::size_t q = 0; q < e.n_pattern; ++q) {
      const std::vector<int> P = classes_of(q, K, J);
      const double post = e.posterior[s * e.n_pattern + q];
      for (std::size_t j = 0; j < J; ++j) {
        const double xv = t.x[s * J + j];
        if (std::isnan(xv)) continue;
        const double d = xv - p.mu[j * K + P[j]];
        v[j * K + P[j]] += post * d * d;
      }
    }
  for (std::size_t i = 0; i < J * K; ++i) p.sigma2[i] = v[i] / b[i];
  return p;
}

inline double relative_difference(double a, double b) {
  if (a == b) return 0;
  return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

}  // namespace exlatent::testing
