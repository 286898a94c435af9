/*
 * Turns a parameter set into precomputed logs and scale factors. The constructor resolves the
 * background weights before the renormalisation interval and the non-diagonal prior, since both
 * are derived from them.
 */
#include "factorised/terms.hpp"

#include <algorithm>
#include <cmath>

#include "factorised/elementary.hpp"
#include "model/density.hpp"

namespace exlatent::factorised {

std::vector<double> background_of(const Parameters& p, std::size_t n_class) {
  if (!p.background.empty()) return p.background;
  return std::vector<double>(n_class, 1.0 / static_cast<double>(n_class));
}

double log_nondiagonal_normaliser(const std::vector<double>& w, std::size_t n_dim) {
  double diagonal_share = 0.0;  // sum_k w[k]^J, formed in logs so it cannot overflow
  for (double wk : w) diagonal_share += exp_of(static_cast<double>(n_dim) * log_of(wk));
  // With two classes at 0.5 and two dimensions the share is 2 * 0.25 = 0.5, giving log 0.5.
  return std::log1p(-diagonal_share);
}

ModelTerms::ModelTerms(std::size_t k_count, std::size_t j_count, const Parameters& p)
    : n_class(k_count), n_dim(j_count), mu(p.mu), centre(p.mu) {
  // p.sigma2 must hold at least this many values, and p.pi_diag one per class.
  const std::size_t cells = n_class * n_dim;
  half_precision.resize(cells);
  log_norm.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    half_precision[i] = 0.5 / p.sigma2[i];
    log_norm[i] = -0.5 * log_of(p.sigma2[i] * model::kTwoPi8);
  }
  log_pi.resize(n_class);
  for (std::size_t k = 0; k < n_class; ++k) log_pi[k] = log_of(p.pi_diag[k]);
  background = background_of(p, n_class);
  double least = 1.0;
  for (double w : background) least = std::min(least, w);
  // Four equal weights give 600 / 1.386, truncated to 432; the floor of 1 covers weights so small
  // that the quotient truncates to 0.
  renormalise_every = std::max<std::size_t>(1, static_cast<std::size_t>(600.0 / -log_of(least)));
  log_nondiagonal_prior =
      log_of(p.nondiagonal_mass) - log_nondiagonal_normaliser(background, n_dim);
}

}  // namespace exlatent::factorised
