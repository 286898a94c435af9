// diagonal_check(): a fit with no mass off the diagonal although subjects
// differ between dimensions, read one dimension at a time, more often than
// the fitted model's own draws do.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent {
namespace {

constexpr double mass_below = 1e-6;
constexpr std::size_t drawn_subjects = 20000, drawn_per_round = 1000;

// Subjects of `values` (n x J) with one dimension clearly (posterior above
// 0.95, the diagonal weights as prior) in one class and another in another;
// missing cells say nothing.
std::size_t count_split(std::span<const double> values, std::size_t n, std::size_t J, const Params& p) {
  const std::size_t K = p.n_classes();
  std::vector<double> post(K);
  std::size_t split = 0;
  for (std::size_t s = 0; s < n; ++s) {
    int first = -1;
    bool differs = false;
    for (std::size_t j = 0; j < J && !differs; ++j) {
      const double x = values[s * J + j];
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
    split += differs;
  }
  return split;
}

}  // namespace

DiagonalCheck judge_diagonal(double mass, std::size_t split_subjects, std::size_t n_subjects, double expected_share) {
  DiagonalCheck out;
  out.mass = mass;
  out.split_subjects = split_subjects;
  out.n_subjects = n_subjects;
  out.expected_share = expected_share;
  const double share = n_subjects ? double(split_subjects) / double(n_subjects) : 0.0;
  // More split than chance splits: by four standard errors of the
  // difference of the two shares (the data's and the draws'), and by at
  // least half a per cent of the subjects.
  const double e = expected_share * (1 - expected_share);
  const double error = n_subjects ? std::sqrt(e / double(n_subjects) + e / double(drawn_subjects)) : 0.0;
  out.poor_optimum = mass < mass_below && n_subjects > 0 && share - expected_share >= std::max(0.005, 4 * error);
  if (out.poor_optimum) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "the non-diagonal mass is %.3g, yet %zu subjects (%.1f%%) are clearly in different classes on "
                  "different dimensions when each dimension is read on its own, where the fitted model's own draws "
                  "have %.1f%%; this is likely a poor optimum",
                  mass, split_subjects, 100 * share, 100 * expected_share);
    out.statement = text;
  }
  return out;
}

DiagonalCheck diagonal_check(const Observations& data, const Params& p) {
  const double mass = p.mass();
  const std::size_t N = data.n_subjects, J = data.n_dims, K = p.n_classes();
  if (!(mass < mass_below)) return judge_diagonal(mass, 0, N, 0.0);
  if (p.mu.size() != J * K || p.sigma2.size() != J * K || data.values.size() != N * J)
    throw InvalidInput("diagonal_check: the data and the parameters do not have the same shape");
  const std::size_t split = count_split(data.values, N, J, p);
  // The share that chance alone splits under the fitted model, which grows
  // with J: drawn in rounds so that memory stays at a round's table.
  std::size_t drawn_split = 0;
  for (std::size_t round = 0; round < drawn_subjects / drawn_per_round; ++round) {
    const Simulation sim = simulate(drawn_per_round, p, 0x5eed + round);
    drawn_split += count_split(sim.values, drawn_per_round, J, p);
  }
  return judge_diagonal(mass, split, N, double(drawn_split) / double(drawn_subjects));
}

}  // namespace exlatent
