// What every subject's evaluation reads, worked out once per pass from the
// parameters: per cell the mean, 0.5 / variance and the log of the density's
// normalising factor; per class the log of the diagonal weight and the
// background weight; the log prior weight of the non-diagonal patterns; and
// the centre about which the variance sums are taken. Its logs and
// exponentials are those of elementary.hpp, as everywhere in this engine, so
// that no result depends on which variant of the C library's functions a CPU
// selects.
#pragma once

#include <cstddef>
#include <vector>

#include "factorised/factorised.hpp"

namespace exlatent::factorised {

struct ModelTerms {
  std::size_t n_class = 0, n_dim = 0;
  std::vector<double> mu;             // J x K
  std::vector<double> half_precision; // 0.5 / sigma2
  std::vector<double> log_norm;       // -log(sqrt(sigma2 * 6.2831853))
  std::vector<double> log_pi;         // K
  std::vector<double> background;     // K, w
  // log(mass) - log(Z), Z = 1 - sum_k w[k]^J: the log prior of a non-diagonal
  // pattern is this plus sum_j log w[P_j].
  double log_nondiagonal_prior = 0.0;
  // The variance sums are taken about these values (the means of the pass),
  // which the new means lie close to, so that the variance about the new mean
  // loses few digits (see the maximisation step).
  std::vector<double> centre;
  // How many dimensions' G_j (each in [min w, 1] after scaling by its largest
  // class) can be multiplied before the product might leave the normal
  // doubles: min w^R >= e^-600.
  std::size_t renormalise_every = 1;

  ModelTerms(std::size_t n_class, std::size_t n_dim, const Parameters& p);
};

// The background weights a Parameters means: its own, or 1/K each.
std::vector<double> background_of(const Parameters& p, std::size_t n_class);

// log Z = log(1 - sum_k w[k]^J), without cancellation for large J.
double log_nondiagonal_normaliser(const std::vector<double>& w, std::size_t n_dim);

}  // namespace exlatent::factorised
