// Subjects under the model, from per-dimension quantities only, kLanes
// subjects side by side (lane l of every array belongs to one subject; lanes
// never mix, so a subject's values do not depend on its neighbours).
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

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "factorised/elementary.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

// Per-thread working storage for one group of kLanes subjects. Arrays over
// cells hold kLanes values per cell: index (j * K + k) * kLanes + lane.
struct SubjectGroup {
  std::size_t n_class, n_dim;
  std::size_t count = 0;     // lanes that hold a subject; the rest are padding
  std::vector<double> x;     // J x lanes: the observations, NaN = missing (and padding)
  std::vector<double> g;         // g~
  std::vector<double> others1;   // n_{j}(k) = sum_{c != k} g~[j,c]
  std::vector<double> prefix_a;  // a over the dimensions before j
  std::vector<double> prefix_n;  // n over the dimensions before j
  std::vector<double> log_f;     // log f (0 where missing); written only when asked
  std::vector<double> diagonal_log;  // K x lanes: log pi[k] + sum_j log f[j,k]
  std::vector<double> run_a, run_n, factor;  // K x lanes
  // Per lane, after the forward sweep:
  double loglik[kLanes] = {};
  double log_nondiagonal[kLanes] = {};        // the non-diagonal term, prior included
  double log_nondiagonal_scale[kLanes] = {};  // the same without log N~
  double nondiagonal_sum[kLanes] = {};        // N~, in [0, 1]
  // loglik = top + log(sum): the largest log term and the sum of all terms
  // scaled by it, so that a term's posterior is exp(term - top) / sum, which
  // stays at most 1 even where the log terms are large.
  double top[kLanes] = {}, sum[kLanes] = {};
  // The posteriors of the diagonal patterns (K x lanes) and of all
  // non-diagonal patterns together, exp(term - top) / sum.
  std::vector<double> diagonal_posterior;
  double nondiagonal_posterior[kLanes] = {};

  SubjectGroup(std::size_t K, std::size_t J)
      : n_class(K), n_dim(J), x(J * kLanes), g(J * K * kLanes), others1(J * K * kLanes),
        prefix_a(J * K * kLanes), prefix_n(J * K * kLanes), diagonal_log(K * kLanes),
        run_a(K * kLanes), run_n(K * kLanes), factor(K * kLanes), diagonal_posterior(K * kLanes) {}

  // Takes subjects first .. first + n - 1 (n <= kLanes) of the N x J table.
  void load(const double* table, std::size_t first, std::size_t n) {
    count = n;
    for (std::size_t j = 0; j < n_dim; ++j)
      for (std::size_t l = 0; l < kLanes; ++l)
        x[j * kLanes + l] = l < n ? table[(first + l) * n_dim + j] : std::numeric_limits<double>::quiet_NaN();
  }

  // The posteriors of kLanes log terms (one per lane).
  EXLATENT_LANES Lanes posteriors_of(Lanes log_term) const {
    return exp_lanes(log_term - load_lanes(top)) / load_lanes(sum);
  }
  double posterior_of(std::size_t lane, double log_term) const {
    return exp_of(log_term - top[lane]) / sum[lane];
  }
};

// The forward sweep: log f, g~, the one-dimension sums of the other classes,
// the prefix products, the diagonal logs, and from them the likelihoods.
// kClasses, when not 0, is K known at compile time (the loops over the
// classes then unroll); it must equal t.n_class. kIsa is the register width
// of the code it is built into (elementary.hpp); the bits do not depend on it.
template <std::size_t kClasses = 0, int kIsa = kBaseline>
EXLATENT_LANES void forward_sweep(const ModelTerms& t, SubjectGroup& s, bool keep_log_f = false) {
  constexpr std::size_t W = kLanes;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  if (keep_log_f) s.log_f.resize(J * K * W);
  const Lanes zero = lanes_of(0.0), one = lanes_of(1.0);
  for (std::size_t k = 0; k < K; ++k) {
    store_lanes(&s.diagonal_log[k * W], zero);
    store_lanes(&s.run_a[k * W], one);  // the empty set of dimensions: one pattern, "all k"
    store_lanes(&s.run_n[k * W], zero);
  }
  Lanes sum_top = zero, product = one, sum_log_g = zero;
  std::size_t until_log = t.renormalise_every;
  for (std::size_t j = 0; j < J; ++j) {
    const Lanes xv = load_lanes(&s.x[j * W]);
    const LaneBits observed = is_number<kIsa>(xv);
    Lanes top = lanes_of(-std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t cell = j * K + k;
      const Lanes d = xv - t.mu[cell];
      const Lanes lf = where(observed, t.log_norm[cell] - (d * d) * t.half_precision[cell], zero);
      store_lanes(&s.diagonal_log[k * W], load_lanes(&s.diagonal_log[k * W]) + lf);
      top = where(greater<kIsa>(lf, top), lf, top);
      store_lanes(&s.factor[k * W], lf);
      if (keep_log_f) store_lanes(&s.log_f[cell * W], lf);
    }
    Lanes total = zero;
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes u = t.background[k] * exp_lanes<kIsa>(load_lanes(&s.factor[k * W]) - top);
      store_lanes(&s.factor[k * W], u);
      total = total + u;
    }
    // total lies in [min w, 1], so the running product of the totals stays
    // normal for renormalise_every dimensions; then its log is taken.
    sum_top = sum_top + top;
    product = product * total;
    if (--until_log == 0) {
      until_log = t.renormalise_every;
      sum_log_g = sum_log_g + log_lanes<kIsa>(product);
      product = one;
    }
    const Lanes inverse = one / total;
    double* g = &s.g[j * K * W];
    double* o1 = &s.others1[j * K * W];
    Lanes below = zero;
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes gk = load_lanes(&s.factor[k * W]) * inverse;
      store_lanes(g + k * W, gk);
      store_lanes(o1 + k * W, below);  // n_{j}(k): the classes below k, then those above
      below = below + gk;
    }
    Lanes above = zero;
    for (std::size_t k = K; k-- > 0;) {
      const Lanes gk = load_lanes(g + k * W);
      store_lanes(o1 + k * W, load_lanes(o1 + k * W) + above);
      above = above + gk;
    }
    double* pa = &s.prefix_a[j * K * W];
    double* pn = &s.prefix_n[j * K * W];
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes a = load_lanes(&s.run_a[k * W]), n = load_lanes(&s.run_n[k * W]);
      store_lanes(pa + k * W, a);
      store_lanes(pn + k * W, n);
      store_lanes(&s.run_n[k * W], n + a * load_lanes(o1 + k * W));
      store_lanes(&s.run_a[k * W], a * load_lanes(g + k * W));
    }
  }
  const std::size_t last = (J - 1) * K * W;
  Lanes nondiagonal = zero;
  for (std::size_t k = 0; k < K; ++k)
    nondiagonal = nondiagonal + load_lanes(&s.g[last + k * W]) * load_lanes(&s.prefix_n[last + k * W]);
  const Lanes scale = t.log_nondiagonal_prior + (sum_top + (sum_log_g + log_lanes<kIsa>(product)));
  const Lanes log_nd = scale + log_lanes<kIsa>(nondiagonal);
  store_lanes(s.nondiagonal_sum, nondiagonal);
  store_lanes(s.log_nondiagonal_scale, scale);
  store_lanes(s.log_nondiagonal, log_nd);
  // log-sum-exp of the K + 1 terms.
  Lanes top = log_nd;
  for (std::size_t k = 0; k < K; ++k) {
    const Lanes d = load_lanes(&s.diagonal_log[k * W]) + t.log_pi[k];
    store_lanes(&s.diagonal_log[k * W], d);
    top = where(greater<kIsa>(d, top), d, top);
  }
  // Every term 0 (top = -inf), or a value out of range: no scaling.
  top = where(equal<kIsa>(top, -std::numeric_limits<double>::infinity()), zero, top);
  const Lanes nd_term = exp_lanes<kIsa>(log_nd - top);
  Lanes sum = nd_term;
  for (std::size_t k = 0; k < K; ++k) {
    const Lanes term = exp_lanes<kIsa>(load_lanes(&s.diagonal_log[k * W]) - top);
    store_lanes(&s.factor[k * W], term);
    sum = sum + term;
  }
  store_lanes(s.top, top);
  store_lanes(s.sum, sum);
  store_lanes(s.loglik, top + log_lanes<kIsa>(sum));
  store_lanes(s.nondiagonal_posterior, nd_term / sum);
  for (std::size_t k = 0; k < K; ++k)
    store_lanes(&s.diagonal_posterior[k * W], load_lanes(&s.factor[k * W]) / sum);
}

// The backward sweep, after forward_sweep on the same group: for every
// dimension j (last to first) and class k, cell(j, k, m) with m the kLanes
// posterior masses of the non-diagonal patterns that put dimension j in class
// k: the non-diagonal posterior times g~ n_others / N~. Where 1 / N~ would
// exceed the largest double, the factor exp(log_nondiagonal_scale - top) /
// sum is applied in two parts instead.
template <std::size_t kClasses = 0, int kIsa = kBaseline, class Cell>
EXLATENT_LANES void backward_sweep(const ModelTerms& t, SubjectGroup& s, Cell&& cell) {
  constexpr std::size_t W = kLanes;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  const Lanes zero = lanes_of(0.0), one = lanes_of(1.0);
  const Lanes nondiagonal_sum = load_lanes(s.nondiagonal_sum);
  const LaneBits some = greater<kIsa>(nondiagonal_sum, 0.0);
  Lanes inner = where(some, load_lanes(s.nondiagonal_posterior) / nondiagonal_sum, zero);
  Lanes outer = one;
  bool tiny = false;
  for (std::size_t l = 0; l < W; ++l) tiny = tiny || (s.nondiagonal_sum[l] > 0.0 && s.nondiagonal_sum[l] < 1e-290);
  if (tiny) {
    Lanes scale_log = load_lanes(s.log_nondiagonal_scale) - load_lanes(s.top);
    const LaneBits large = greater<kIsa>(scale_log, 700.0);
    outer = where(large, lanes_of(exp_of(700.0)), one);
    scale_log = where(large, scale_log - 700.0, scale_log);
    inner = where(some & is_number<kIsa>(scale_log), exp_lanes<kIsa>(scale_log) / load_lanes(s.sum), zero);
  }
  for (std::size_t k = 0; k < K; ++k) {
    store_lanes(&s.run_a[k * W], one);
    store_lanes(&s.run_n[k * W], zero);
  }
  for (std::size_t j = J; j-- > 0;) {
    const double* g = &s.g[j * K * W];
    const double* o1 = &s.others1[j * K * W];
    const double* pa = &s.prefix_a[j * K * W];
    const double* pn = &s.prefix_n[j * K * W];
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes a = load_lanes(&s.run_a[k * W]), n = load_lanes(&s.run_n[k * W]);
      const Lanes gk = load_lanes(g + k * W);
      const Lanes others = load_lanes(pn + k * W) + load_lanes(pa + k * W) * n;
      cell(j, k, (inner * (gk * others)) * outer);
      store_lanes(&s.run_n[k * W], n + a * load_lanes(o1 + k * W));
      store_lanes(&s.run_a[k * W], a * gk);
    }
  }
}

}  // namespace exlatent::factorised
