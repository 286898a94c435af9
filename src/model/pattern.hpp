// Pattern count, pattern index and the one pattern recursion that the five
// nest_ functions share.
#pragma once

#include <cmath>
#include <cstddef>

namespace exlatent::model {

// K^J as the library has always computed it: a floating-point power truncated
// toward zero. Callers that may exceed int range use pattern_count_real first.
inline double pattern_count_real(int n_class, int n_dim) {
  return std::pow(static_cast<double>(n_class), static_cast<double>(n_dim));
}
inline int pattern_count(int n_class, int n_dim) {
  return static_cast<int>(pattern_count_real(n_class, n_dim));
}

// The pattern index reads pattern[0..length-1] as a base-K number, first
// digit most significant. Unsigned arithmetic gives the 32-bit two's-complement
// result without undefined behaviour when a host passes entries out of range.
inline int pattern_index(int n_class, int length, const int* pattern) {
  unsigned index = static_cast<unsigned>(pattern[0]);
  for (int j = 1; j < length; ++j)
    index = index * static_cast<unsigned>(n_class) + static_cast<unsigned>(pattern[j]);
  return static_cast<int>(index);
}

// Index of the diagonal pattern of class k: k * (1 + K + ... + K^(J-1)).
inline int diagonal_index(int n_class, int n_dim, int k) {
  unsigned index = 0;
  for (int j = 0; j < n_dim; ++j) index = index * static_cast<unsigned>(n_class) + static_cast<unsigned>(k);
  return static_cast<int>(index);
}

// The distance between the indexes of consecutive diagonal patterns,
// 1 + K + ... + K^(J-1) = (K^J - 1) / (K - 1): diagonal k has index
// k * diagonal_step(K^J, K).
inline std::size_t diagonal_step(std::size_t n_pattern, std::size_t n_class) {
  return (n_pattern - 1) / (n_class - 1);
}

// A dimension held at one class by the mean and variance sums; dim 0 holds
// nothing, since levels count from 1.
struct HeldClass {
  int dim = 0;
  int cls = 0;
};

// With one class there is a single completion, and a host may pass any number
// of dimensions: it is walked without recursing, so that the depth costs no
// stack. Every level above the leaf adds the one deeper result to its own
// 0.0, which gives leaf() + 0.0 whatever the number of levels.
template <class Leaf>
double single_completion_sum(int n_dim, int level, int* pattern, HeldClass held, Leaf& leaf) {
  if (level > n_dim) return leaf();
  for (int l = level; l <= n_dim; ++l) {
    if (l == held.dim && held.cls != 0) return 0.0;  // the held class matches no class
    pattern[l - 1] = 0;
  }
  return leaf() + 0.0;
}

// The pattern recursion. A call at `level` keeps pattern[0..level-2], sets
// pattern[level-1] to each class in increasing order and recurses; past the
// last dimension it returns leaf() on the complete pattern. Every level starts
// its own sum at 0.0 and adds each deeper result as `result + sum`, so the
// total is grouped by pattern prefix; the rounding of every result follows
// that tree. At the held dimension only the held class is followed.
template <class Leaf>
double nested_pattern_sum(int n_class, int n_dim, int level, int* pattern, HeldClass held,
                          Leaf& leaf) {
  if (n_class == 1) return single_completion_sum(n_dim, level, pattern, held, leaf);
  if (level > n_dim) return leaf();
  double sum = 0.0;
  for (int i = 0; i < n_class; ++i) {
    if (level == held.dim && i != held.cls) continue;
    pattern[level - 1] = i;
    const double result = nested_pattern_sum(n_class, n_dim, level + 1, pattern, held, leaf);
    sum = result + sum;
  }
  return sum;
}

}  // namespace exlatent::model
