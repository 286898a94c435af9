// diagonal_check(): a fit with no mass off the diagonal although subjects
// differ between dimensions, read one dimension at a time.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent {

std::string poor_optimum_statement(double mass, std::size_t split_subjects, std::size_t n_subjects) {
  char text[256];
  std::snprintf(text, sizeof text,
                "the non-diagonal mass is %.3g, yet %zu subjects (%.1f%%) are clearly in different classes on "
                "different dimensions when each dimension is read on its own; this is likely a poor optimum",
                mass, split_subjects, n_subjects ? 100.0 * double(split_subjects) / double(n_subjects) : 0.0);
  return text;
}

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
  if (out.poor_optimum) out.statement = poor_optimum_statement(out.mass, out.split_subjects, N);
  return out;
}

}  // namespace exlatent
