// diagonal_check(): a fit with no mass off the diagonal although subjects
// differ between dimensions, read one dimension at a time.
#include <cmath>
#include <cstddef>

#include "exlatent/exlatent.hpp"

namespace exlatent {

DiagonalCheck diagonal_check(const Observations& data, const Params& p) {
  DiagonalCheck out;
  out.mass = p.mass();
  if (!(out.mass < 1e-6)) return out;
  const std::size_t N = data.n_subjects, J = data.n_dims, K = p.n_classes();
  if (p.mu.size() != J * K || p.sigma2.size() != J * K || data.values.size() != N * J)
    throw InvalidInput("diagonal_check: the data and the parameters do not have the same shape");
  std::vector<double> post(K);
  for (std::size_t s = 0; s < N; ++s) {
    int first = -1;
    bool differs = false;
    for (std::size_t j = 0; j < J && !differs; ++j) {
      const double x = data.values[s * J + j];
      if (std::isnan(x)) continue;
      double total = 0;
      for (std::size_t k = 0; k < K; ++k) {
        const double v = p.sigma2[j * K + k], d = x - p.mu[j * K + k];
        total += post[k] = p.pi_diag[k] * std::exp(-0.5 * d * d / v) / std::sqrt(v);
      }
      for (std::size_t k = 0; k < K; ++k)
        if (total > 0 && post[k] / total > 0.95) {
          if (first >= 0 && first != int(k)) differs = true;
          if (first < 0) first = int(k);
        }
    }
    out.split_subjects += differs;
  }
  out.poor_optimum = double(out.split_subjects) >= 0.02 * double(N) && N > 0;
  return out;
}

}  // namespace exlatent
