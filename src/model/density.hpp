// The pattern density of one subject: a product of normal densities, one
// factor per dimension, formed in a fixed rounding order.
#pragma once

#include <cmath>
#include <cstddef>

namespace exlatent::model {

// The observations and class parameters that every density reads, with the
// row lengths that locate a value: x has rows of n_dim, mu and sigma2 rows of
// n_class.
struct ModelView {
  int n_class;
  int n_dim;
  const double* x;
  const double* mu;
  const double* sigma2;

  const double* row_of(int subj) const {
    return x + static_cast<std::ptrdiff_t>(subj - 1) * n_dim;
  }
  std::ptrdiff_t cell(int dim, int cls) const {
    return static_cast<std::ptrdiff_t>(dim - 1) * n_class + cls;
  }
};

// 6.2831853 is the constant the model has always used, eight significant
// digits rather than 2*pi; every stored result depends on it.
inline constexpr double kTwoPi8 = 6.2831853;

// The two halves of one dimension's factor, kept apart because the product
// multiplies by the exponential and divides by the root as separate steps.
struct Factor {
  double exponential;  // exp(-((xv - m) * 0.5 * (xv - m)) / v)
  double root;         // sqrt(v * 6.2831853)
};

inline Factor normal_factor(double xv, double m, double v) {
  const double q = (((xv - m) * 0.5) * (xv - m)) / v;
  return {std::exp(-q), std::sqrt(v * kTwoPi8)};
}

// Density over the first `length` dimensions: P_1 = e_1 / s_1 and
// P_j = (e_j * P_(j-1)) / s_j, every step rounded in this order.
// class_of(j) gives the class of dimension j (0-based j).
template <class ClassOf>
double pattern_density_by(const ModelView& m, int subj, int length, ClassOf class_of) {
  const double* xs = m.row_of(subj);
  double product = 0.0;
  for (int j = 0; j < length; ++j) {
    const std::ptrdiff_t c = m.cell(j + 1, class_of(j));
    const Factor f = normal_factor(xs[j], m.mu[c], m.sigma2[c]);
    product = j == 0 ? f.exponential / f.root : (f.exponential * product) / f.root;
  }
  return product;
}

inline double pattern_density(const ModelView& m, int subj, int length, const int* pattern) {
  return pattern_density_by(m, subj, length, [pattern](int j) { return pattern[j]; });
}

inline double diagonal_density(const ModelView& m, int subj, int k) {
  return pattern_density_by(m, subj, m.n_dim, [k](int) { return k; });
}

}  // namespace exlatent::model
