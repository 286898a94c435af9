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
  std::vector<double> prefix_a;  // a over the dimensions before j
  std::vector<double> prefix_n;  // n over the dimensions before j
  std::vector<double> log_f;     // log f (0 where missing); written only when asked
  std::vector<double> diagonal_log;  // K x lanes: log pi[k] + sum_j log f[j,k]
  std::vector<double> running;       // 5 K x lanes: the sweeps' running values where K is not fixed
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
      : n_class(K), n_dim(J), x(J * kLanes), g(J * K * kLanes), prefix_a(J * K * kLanes),
        prefix_n(J * K * kLanes), diagonal_log(K * kLanes), running(5 * K * kLanes),
        diagonal_posterior(K * kLanes) {}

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

// K values of lanes, one per class, that a sweep keeps while it runs: local
// variables (registers, mostly) where K is known at compile time, else the
// group's own storage (`slot` of SubjectGroup::running).
template <std::size_t kClasses>
struct ClassLanes {
  Lanes v[kClasses];
  ClassLanes(SubjectGroup&, std::size_t) {}
  EXLATENT_LANES Lanes get(std::size_t k) const { return v[k]; }
  EXLATENT_LANES void set(std::size_t k, Lanes value) { v[k] = value; }
};
template <>
struct ClassLanes<0> {
  double* p;
  ClassLanes(SubjectGroup& s, std::size_t slot) : p(s.running.data() + slot * s.n_class * kLanes) {}
  EXLATENT_LANES Lanes get(std::size_t k) const { return load_lanes(p + k * kLanes); }
  EXLATENT_LANES void set(std::size_t k, Lanes value) { store_lanes(p + k * kLanes, value); }
};

// n_{j}(k) = sum_{c != k} g~[j,c] of one dimension, from its g~: the classes
// below k, then those above.
template <std::size_t kClasses, class Values>
EXLATENT_LANES void other_classes(std::size_t K, const Values& g, Values& others) {
  Lanes below = lanes_of(0.0);
  for (std::size_t k = 0; k < K; ++k) {
    others.set(k, below);
    below = below + g.get(k);
  }
  Lanes above = lanes_of(0.0);
  for (std::size_t k = K; k-- > 0;) {
    others.set(k, others.get(k) + above);
    above = above + g.get(k);
  }
}

// The forward sweep: log f, g~, the prefix products, the diagonal logs, and
// from them the likelihoods. kClasses, when not 0, is K known at compile time
// (the loops over the classes then unroll and the running values stay in
// registers); it must equal t.n_class. kIsa is the register width of the code
// it is built into (elementary.hpp); the bits do not depend on it.
template <std::size_t kClasses = 0, int kIsa = kBaseline>
EXLATENT_LANES void forward_sweep(const ModelTerms& t, SubjectGroup& s, bool keep_log_f = false) {
  constexpr std::size_t W = kLanes;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  if (keep_log_f) s.log_f.resize(J * K * W);
  const Lanes zero = lanes_of(0.0), one = lanes_of(1.0);
  ClassLanes<kClasses> diagonal(s, 0), run_a(s, 1), run_n(s, 2), factor(s, 3), others(s, 4);
  for (std::size_t k = 0; k < K; ++k) {
    diagonal.set(k, zero);
    run_a.set(k, one);  // the empty set of dimensions: one pattern, "all k"
    run_n.set(k, zero);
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
      diagonal.set(k, diagonal.get(k) + lf);
      top = where(greater<kIsa>(lf, top), lf, top);
      factor.set(k, lf);
      if (keep_log_f) store_lanes(&s.log_f[cell * W], lf);
    }
    Lanes total = zero;
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes u = t.background[k] * exp_nonpositive_lanes<kIsa>(factor.get(k) - top);
      factor.set(k, u);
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
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes gk = factor.get(k) * inverse;
      factor.set(k, gk);
      store_lanes(g + k * W, gk);
    }
    other_classes<kClasses>(K, factor, others);
    double* pa = &s.prefix_a[j * K * W];
    double* pn = &s.prefix_n[j * K * W];
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes a = run_a.get(k), n = run_n.get(k);
      store_lanes(pa + k * W, a);
      store_lanes(pn + k * W, n);
      run_n.set(k, n + a * others.get(k));
      run_a.set(k, a * factor.get(k));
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
    const Lanes d = diagonal.get(k) + t.log_pi[k];
    store_lanes(&s.diagonal_log[k * W], d);
    top = where(greater<kIsa>(d, top), d, top);
  }
  // Every term 0 (top = -inf), or a value out of range: no scaling.
  top = where(equal<kIsa>(top, -std::numeric_limits<double>::infinity()), zero, top);
  const Lanes nd_term = exp_lanes<kIsa>(log_nd - top);
  Lanes sum = nd_term;
  for (std::size_t k = 0; k < K; ++k) {
    const Lanes term = exp_lanes<kIsa>(load_lanes(&s.diagonal_log[k * W]) - top);
    factor.set(k, term);
    sum = sum + term;
  }
  store_lanes(s.top, top);
  store_lanes(s.sum, sum);
  store_lanes(s.loglik, top + log_lanes<kIsa>(sum));
  store_lanes(s.nondiagonal_posterior, nd_term / sum);
  for (std::size_t k = 0; k < K; ++k) store_lanes(&s.diagonal_posterior[k * W], factor.get(k) / sum);
}

// The backward sweep, after forward_sweep on the same group: for every
// dimension j (last to first) dimension(j), then for every class k cell(j,
// k, m) with m the kLanes posterior masses of the non-diagonal patterns that
// put dimension j in class k: the non-diagonal posterior times g~ n_others /
// N~ (0 in the padding lanes). Where 1 / N~ would exceed the largest double,
// the factor exp(log_nondiagonal_scale - top) / sum is applied in two parts
// instead.
template <std::size_t kClasses = 0, int kIsa = kBaseline, class Dimension, class Cell>
EXLATENT_LANES void backward_sweep(const ModelTerms& t, SubjectGroup& s, Dimension&& dimension, Cell&& cell) {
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
  double lane_holds_subject[W];
  for (std::size_t l = 0; l < W; ++l) lane_holds_subject[l] = l < s.count ? 1.0 : 0.0;
  inner = where(equal<kIsa>(load_lanes(lane_holds_subject), 1.0), inner, zero);
  ClassLanes<kClasses> run_a(s, 0), run_n(s, 1), g(s, 2), others(s, 3);
  for (std::size_t k = 0; k < K; ++k) {
    run_a.set(k, one);
    run_n.set(k, zero);
  }
  for (std::size_t j = J; j-- > 0;) {
    dimension(j);
    const double* pa = &s.prefix_a[j * K * W];
    const double* pn = &s.prefix_n[j * K * W];
    for (std::size_t k = 0; k < K; ++k) g.set(k, load_lanes(&s.g[(j * K + k) * W]));
    other_classes<kClasses>(K, g, others);
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes a = run_a.get(k), n = run_n.get(k);
      const Lanes gk = g.get(k);
      const Lanes others_j = load_lanes(pn + k * W) + load_lanes(pa + k * W) * n;
      cell(j, k, (inner * (gk * others_j)) * outer);
      run_n.set(k, n + a * others.get(k));
      run_a.set(k, a * gk);
    }
  }
}

}  // namespace exlatent::factorised
