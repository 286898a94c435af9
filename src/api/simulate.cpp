// Data drawn from the model: a pattern per subject from the exchangeable
// prior, then one normal observation per dimension.
#include <cmath>

#include "api/checks.hpp"
#include "api/random.hpp"
#include "exlatent/exlatent.hpp"
#include "model/pattern.hpp"

namespace exlatent {

namespace {

// The r-th non-diagonal pattern (0-based) in index order: diagonal indices
// k * step are increasing, so step past each one at or below the candidate.
std::uint64_t non_diagonal_pattern(std::uint64_t r, std::size_t n_class, std::uint64_t step) {
  std::uint64_t index = r;
  for (std::size_t k = 0; k < n_class; ++k)
    if (index >= k * step) ++index;
  return index;
}

}  // namespace

Simulation simulate(std::size_t n_subjects, const Params& params, std::uint64_t seed) {
  const std::size_t K = params.pi_diag.size();
  detail::check_class_count(K);
  if (params.mu.size() % K != 0 || params.mu.size() / K < 2)
    throw InvalidInput("mu has " + std::to_string(params.mu.size()) +
                       " values; simulate needs J x K of them with J >= 2 and K = " +
                       std::to_string(K));
  const std::size_t J = params.mu.size() / K;
  detail::check_params(params, J, false);
  const std::uint64_t n_pattern = pattern_count(K, J);
  const std::uint64_t step = model::diagonal_step(n_pattern, K);
  const double off_diagonal = static_cast<double>(n_pattern - K) * params.delta;
  double total = off_diagonal;
  for (double w : params.pi_diag) total += w;
  if (!(total > 0.0) || !std::isfinite(total))
    throw InvalidInput("the prior weights sum to " + detail::format_real(total) +
                       ": simulate needs a positive total");

  Simulation out;
  out.n_subjects = n_subjects;
  out.n_dims = J;
  out.values.resize(n_subjects * J);
  out.patterns.resize(n_subjects);
  detail::Random random(detail::mix_seed(seed, 0));
  std::vector<int> classes(J);
  for (std::size_t s = 0; s < n_subjects; ++s) {
    double u = random.uniform() * total;
    std::uint64_t pattern = n_pattern;  // unset
    for (std::size_t k = 0; k < K && pattern == n_pattern; ++k) {
      if (u < params.pi_diag[k]) pattern = k * step;
      u -= params.pi_diag[k];
    }
    if (pattern == n_pattern) pattern = non_diagonal_pattern(random.below(n_pattern - K), K, step);
    out.patterns[s] = pattern;
    std::uint64_t rest = pattern;
    for (std::size_t j = J; j-- > 0;) {
      classes[j] = static_cast<int>(rest % K);
      rest /= K;
    }
    for (std::size_t j = 0; j < J; ++j) {
      const std::size_t c = j * K + static_cast<std::size_t>(classes[j]);
      out.values[s * J + j] = params.mu[c] + std::sqrt(params.sigma2[c]) * random.normal();
    }
  }
  return out;
}

}  // namespace exlatent
