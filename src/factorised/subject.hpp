// One subject under the model, from per-dimension quantities only.
//
// Per dimension j, with f[j,k] the normal density (1 for a missing
// observation) and w the background weights:
//   g~[j,k] = w[k] f[j,k] / G_j,  G_j = sum_k w[k] f[j,k],
// so every g~ lies in [0, 1] and sums to 1 over the classes; log G_j is kept.
// For a set X of dimensions and a class k let a_X(k) = prod_{j in X} g~[j,k]
// (all of X in class k) and n_X(k) = the sum over the patterns of X that are
// not all k. Since the g~ of a dimension sum to 1, for disjoint X, Y
//   a_{X+Y} = a_X a_Y,   n_{X+Y} = n_X + a_X n_Y,
// and for one dimension n_{j}(k) = sum_{c != k} g~[j,c]: every quantity is a
// sum of products in [0, 1], formed without subtraction, so nothing cancels
// when a subject is concordant.
//   - non-diagonal sum: N~ = sum_k g~[J,k] n_{1..J-1}(k);
//   - the non-diagonal patterns with dimension j in class k:
//     g~[j,k] n_{others}(k), "others" combined from the prefix (dimensions
//     before j) and the suffix (after j).
// The diagonal pattern of class k is carried in logs, sum_j log f[j,k], and
// the subject's likelihood is the log-sum-exp of the K terms
// log pi[k] + sum_j log f[j,k] and of the non-diagonal term
// log_nondiagonal_prior + sum_j log G_j + log N~.
//
// This recursion is the only one: the fit, the likelihood, the summaries and
// the per-dimension posteriors all visit it with their own per-cell action.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "factorised/terms.hpp"

namespace exlatent::factorised {

// Per-thread working storage for one subject at a time.
struct SubjectScratch {
  std::vector<double> g;         // J x K: g~
  std::vector<double> others1;   // J x K: n_{j}(k) = sum_{c != k} g~[j,c]
  std::vector<double> prefix_a;  // J x K: a over the dimensions before j
  std::vector<double> prefix_n;  // J x K: n over the dimensions before j
  std::vector<double> log_f;     // J x K: log f (0 for a missing observation)
  std::vector<double> diagonal_log;  // K: sum_j log f[j,k]
  std::vector<double> running_a, running_n;  // K
  std::vector<double> factor;    // K

  SubjectScratch(std::size_t n_class, std::size_t n_dim)
      : g(n_class * n_dim), others1(n_class * n_dim), prefix_a(n_class * n_dim),
        prefix_n(n_class * n_dim), log_f(n_class * n_dim), diagonal_log(n_class),
        running_a(n_class), running_n(n_class), factor(n_class) {}
};

// The subject's terms after the forward sweep.
struct SubjectTerms {
  double loglik;            // log L
  double log_nondiagonal;   // log of the non-diagonal term (prior included)
  double log_nondiagonal_scale;  // the same without log N~: prior + sum_j log G_j
  double nondiagonal_sum;   // N~, in [0, 1]
  // loglik = top + log(sum): the largest log term and the sum of every term
  // scaled by it, so that a term's posterior is exp(term - top) / sum, which
  // stays at most 1 even where the log terms are large.
  double top, sum;

  double posterior_of(double log_term) const { return std::exp(log_term - top) / sum; }
};

inline void log_sum_exp_terms(const double* diagonal_terms, std::size_t n_class, SubjectTerms& r) {
  double top = r.log_nondiagonal;
  for (std::size_t k = 0; k < n_class; ++k) top = std::max(top, diagonal_terms[k]);
  r.top = top;
  if (!std::isfinite(top)) {  // every term 0 (-inf), or a parameter out of range
    r.sum = std::isnan(top) ? top : 1.0;
    r.loglik = top;
    return;
  }
  double sum = std::exp(r.log_nondiagonal - top);
  for (std::size_t k = 0; k < n_class; ++k) sum += std::exp(diagonal_terms[k] - top);
  r.sum = sum;
  r.loglik = top + std::log(sum);
}

// The forward sweep: log f, g~, the one-dimension sums of the other classes,
// the prefix products, the diagonal logs, and from them the likelihood.
// `xs` is the subject's row of J observations. Leaves s.diagonal_log holding
// log pi[k] + sum_j log f[j,k].
inline SubjectTerms forward_sweep(const ModelTerms& t, const double* xs, SubjectScratch& s) {
  const std::size_t K = t.n_class, J = t.n_dim;
  double* diag = s.diagonal_log.data();
  double* run_a = s.running_a.data();
  double* run_n = s.running_n.data();
  double* u = s.factor.data();
  for (std::size_t k = 0; k < K; ++k) {
    diag[k] = 0.0;
    run_a[k] = 1.0;  // the empty set of dimensions: one pattern, "all k"
    run_n[k] = 0.0;
  }
  double sum_log_g = 0.0;
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t row = j * K;
    const double xv = xs[j];
    double* lf = s.log_f.data() + row;
    if (std::isnan(xv)) {
      for (std::size_t k = 0; k < K; ++k) lf[k] = 0.0;
    } else {
      for (std::size_t k = 0; k < K; ++k) {
        const double d = xv - t.mu[row + k];
        lf[k] = t.log_norm[row + k] - (d * d) * t.half_precision[row + k];
      }
    }
    double top = lf[0];
    for (std::size_t k = 1; k < K; ++k) top = std::max(top, lf[k]);
    for (std::size_t k = 0; k < K; ++k) {
      diag[k] += lf[k];
      u[k] = t.background[k] * std::exp(lf[k] - top);
    }
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) total += u[k];
    sum_log_g += top + std::log(total);
    const double inverse = 1.0 / total;
    double* g = s.g.data() + row;
    for (std::size_t k = 0; k < K; ++k) g[k] = u[k] * inverse;
    // n_{j}(k) as the classes below k plus the classes above k.
    double* o1 = s.others1.data() + row;
    double below = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      o1[k] = below;
      below += g[k];
    }
    double above = 0.0;
    for (std::size_t k = K; k-- > 0;) {
      o1[k] += above;
      above += g[k];
    }
    double* pa = s.prefix_a.data() + row;
    double* pn = s.prefix_n.data() + row;
    for (std::size_t k = 0; k < K; ++k) {
      pa[k] = run_a[k];
      pn[k] = run_n[k];
      run_n[k] = run_n[k] + run_a[k] * o1[k];
      run_a[k] = run_a[k] * g[k];
    }
  }
  const std::size_t last = (J - 1) * K;
  double nondiagonal_sum = 0.0;
  for (std::size_t k = 0; k < K; ++k) nondiagonal_sum += s.g[last + k] * s.prefix_n[last + k];
  for (std::size_t k = 0; k < K; ++k) diag[k] += t.log_pi[k];
  SubjectTerms r;
  r.log_nondiagonal_scale = t.log_nondiagonal_prior + sum_log_g;
  r.nondiagonal_sum = nondiagonal_sum;
  r.log_nondiagonal = r.log_nondiagonal_scale + std::log(nondiagonal_sum);
  log_sum_exp_terms(diag, K, r);
  return r;
}

// The backward sweep, after forward_sweep on the same subject: for every
// dimension j (last to first) and class k, cell(j, k, m) with m the posterior
// mass of the non-diagonal patterns that put dimension j in class k, given
// the subject's log-likelihood `loglik`. Values below the smallest double are
// 0, and the scaling below keeps m finite whenever it is at most 1.
template <class Cell>
inline void backward_sweep(const ModelTerms& t, const SubjectTerms& terms, double loglik,
                           SubjectScratch& s, Cell&& cell) {
  const std::size_t K = t.n_class, J = t.n_dim;
  // m = exp(log_scale - loglik) * g~ * n_others; the factor can exceed the
  // largest double when N~ is tiny, so it is applied in two parts.
  double scale_log = terms.log_nondiagonal_scale - loglik;
  double outer = 1.0;
  if (!(terms.nondiagonal_sum > 0.0) || std::isnan(scale_log)) {
    scale_log = -std::numeric_limits<double>::infinity();
  } else if (scale_log > 700.0) {
    outer = std::exp(700.0);
    scale_log -= 700.0;
  }
  const double inner = std::exp(scale_log);
  double* run_a = s.running_a.data();
  double* run_n = s.running_n.data();
  for (std::size_t k = 0; k < K; ++k) {
    run_a[k] = 1.0;
    run_n[k] = 0.0;
  }
  for (std::size_t j = J; j-- > 0;) {
    const std::size_t row = j * K;
    const double* g = s.g.data() + row;
    const double* o1 = s.others1.data() + row;
    const double* pa = s.prefix_a.data() + row;
    const double* pn = s.prefix_n.data() + row;
    for (std::size_t k = 0; k < K; ++k) {
      const double others = pn[k] + pa[k] * run_n[k];
      cell(j, k, (inner * (g[k] * others)) * outer);
    }
    for (std::size_t k = 0; k < K; ++k) {
      run_n[k] = run_n[k] + run_a[k] * o1[k];
      run_a[k] = run_a[k] * g[k];
    }
  }
}

}  // namespace exlatent::factorised
