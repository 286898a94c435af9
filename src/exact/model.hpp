// A snapshot of the parameters that one pass over the subjects computes
// with, together with what depends on them alone: the roots
// sqrt(sigma2 * 6.2831853) of every cell and the weight differences of the
// diagonal part.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "exact/arrays.hpp"
#include "model/density.hpp"

namespace exlatent::exact {

struct Model {
  std::vector<double> pi_diag;  // K
  double delta = 0.0;
  std::vector<double> mu;               // J x K
  std::vector<double> sigma2;           // J x K
  std::vector<double> root;             // J x K: sqrt(sigma2 * 6.2831853)
  std::vector<double> diagonal_weight;  // K: pi_diag[k] - delta

  void take(const Shape& shape, const Arrays& a) {
    const std::size_t K = shape.n_class, cells = shape.n_cells();
    pi_diag.assign(a.pi_diag, a.pi_diag + K);
    delta = *a.delta;
    mu.assign(a.mu, a.mu + cells);
    sigma2.assign(a.sigma2, a.sigma2 + cells);
    root.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) root[c] = std::sqrt(sigma2[c] * model::kTwoPi8);
    diagonal_weight.resize(K);
    for (std::size_t k = 0; k < K; ++k) diagonal_weight[k] = pi_diag[k] - delta;
  }

  // Whether the host's arrays still hold exactly these parameters (bit for
  // bit, so that a result computed from the snapshot stands for them).
  bool same_as(const Shape& shape, const Arrays& a) const {
    const std::size_t K = shape.n_class, cells = shape.n_cells();
    return same_bits(pi_diag.data(), a.pi_diag, K) && same_bits(&delta, a.delta, 1) &&
           same_bits(mu.data(), a.mu, cells) && same_bits(sigma2.data(), a.sigma2, cells);
  }

 private:
  static bool same_bits(const double* p, const double* q, std::size_t n) {
    return std::memcmp(p, q, n * sizeof(double)) == 0;
  }
};

}  // namespace exlatent::exact
