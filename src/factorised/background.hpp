// The maximisation step for the background weights w of the product prior
// over the non-diagonal patterns (factorised.hpp).
//
// The part of the expected complete-data log-likelihood that w enters is
//   F(w) = sum_k c[k] log w[k] - M log Z(w),   Z(w) = 1 - sum_k w[k]^J,
// with c and M the step's NondiagonalCounts. The non-diagonal patterns under
// w form an exponential family in theta = log w (its sufficient statistic is
// the pattern's count of dimensions per class), so F is concave in theta and
// its one stationary point on the simplex is the maximum:
//   c[k] / M = E_w[dimensions in class k | non-diagonal] = J (w[k] - w[k]^J) / Z.
// With the Lagrange multiplier t = M J / Z this is c[k] = t (w[k] - w[k]^J).
// For large J the w^J vanish and w = c / sum c; otherwise Newton's method on
// theta (the exact Hessian is -M times the covariance of the counts) with
// step halving until F does not decrease. (Solving for t alone would need,
// per class, a choice between the two roots of w - w^J = c[k] / t; the class
// that dominates the background often sits on the upper one, above
// J^(-1 / (J - 1)), at J = 30 already.)
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "factorised/factorised.hpp"

namespace exlatent::factorised {

// The least background weight the step gives a class. A class that no
// non-diagonal pattern uses (c[k] = 0) would go to w[k] = 0, where its
// log-weight and the pass's renormalisation interval (terms.hpp) are
// infinite, the weights can no longer be stored and read back (they must be
// positive), and the class could never come back. At 1e-12 the class costs
// the others a share of 1e-12 of the likelihood's counts and needs about 28
// nats of evidence from a dimension to be chosen there, while every pass
// still renormalises only every 21 dimensions.
inline constexpr double kLeastBackgroundWeight = 1e-12;

// F(w) above, -infinity where it is undefined (Z = 0).
double background_objective(const NondiagonalCounts& counts, std::span<const double> w, std::size_t n_dim);

// The weights (K values, summing to 1, each at least kLeastBackgroundWeight)
// that maximise F; never with a smaller F than `current`, which is returned
// unchanged where nothing is better (no non-diagonal subject, counts that are
// not finite, or K = 2 with J = 2, where every non-diagonal pattern has one
// dimension in each class and F does not depend on w).
std::vector<double> maximise_background(const NondiagonalCounts& counts, const std::vector<double>& current,
                                        std::size_t n_dim);

}  // namespace exlatent::factorised
