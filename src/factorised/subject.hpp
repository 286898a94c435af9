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
#include <utility>
#include <vector>

#include "factorised/elementary.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

// Per-thread working storage for one group of W subjects (W a lane width of
// elementary.hpp). Arrays over cells hold W values per cell: index (j * K +
// k) * W + lane.
template <std::size_t W>
struct SubjectGroupOf {
  using V = LanesOf<W>;
  static constexpr std::size_t kWidth = W;
  std::size_t n_class, n_dim;
  std::size_t count = 0;     // lanes that hold a subject; the rest are padding
  // Whether every lane holds a subject and observes every dimension: the
  // sweeps then need no per-cell mask.
  bool complete = false;
  std::vector<double> x;     // J x lanes: the observations, NaN = missing (and padding)
  std::vector<double> g;         // g~
  std::vector<double> prefix_a;  // a over the dimensions before j
  std::vector<double> prefix_n;  // n over the dimensions before j
  std::vector<double> log_f;     // log f (0 where missing); written only when asked
  std::vector<double> diagonal_log;  // K x lanes: log pi[k] + sum_j log f[j,k]
  std::vector<double> running;       // 5 K x lanes: the sweeps' running values where K is not fixed
  // Per lane, after the forward sweep:
  double loglik[W] = {};
  double log_nondiagonal[W] = {};        // the non-diagonal term, prior included
  double log_nondiagonal_scale[W] = {};  // the same without log N~
  double nondiagonal_sum[W] = {};        // N~, in [0, 1]
  // loglik = top + log(sum): the largest log term and the sum of all terms
  // scaled by it, so that a term's posterior is exp(term - top) / sum, which
  // stays at most 1 even where the log terms are large.
  double top[W] = {}, sum[W] = {};
  // The posteriors of the diagonal patterns (K x lanes) and of all
  // non-diagonal patterns together: exp(term - top) times 1 / sum.
  std::vector<double> diagonal_posterior;
  double nondiagonal_posterior[W] = {};

  SubjectGroupOf(std::size_t K, std::size_t J)
      : n_class(K), n_dim(J), x(J * W), g(J * K * W), prefix_a(J * K * W), prefix_n(J * K * W),
        diagonal_log(K * W), running(5 * K * W), diagonal_posterior(K * W) {}

  // Takes subjects first .. first + n - 1 (n <= W) of the N x J table. A
  // whole group is read W dimensions at a time, W rows of W values
  // transposed in registers.
  EXLATENT_LANES void load(const double* table, std::size_t first, std::size_t n) {
    count = n;
    const std::size_t J = n_dim;
    if (n < W) {
      complete = false;
      for (std::size_t j = 0; j < J; ++j)
        for (std::size_t l = 0; l < W; ++l)
          x[j * W + l] = l < n ? table[(first + l) * J + j] : std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double* rows = table + first * J;
    BitsOf<V> missing{};
    std::size_t j = 0;
    for (; j + W <= J; j += W) {
      V v[W];
      for (std::size_t l = 0; l < W; ++l) v[l] = load_lanes<W>(rows + l * J + j);
      transpose(v);
      for (std::size_t i = 0; i < W; ++i) {
        missing |= ~is_number(v[i]);
        store_lanes(&x[(j + i) * W], v[i]);
      }
    }
    // The last J mod W dimensions: W / 2 at a time, then W / 4, from
    // narrower transposes joined into whole vectors.
    if constexpr (W >= 8)
      if (j + 4 <= J) {
        missing |= load_narrow<4>(rows, j);
        j += 4;
      }
    if constexpr (W >= 4)
      if (j + 2 <= J) {
        missing |= load_narrow<2>(rows, j);
        j += 2;
      }
    for (; j < J; ++j) {
      V v;
      for (std::size_t l = 0; l < W; ++l) v[l] = rows[l * J + j];
      missing |= ~is_number(v);
      store_lanes(&x[j * W], v);
    }
    complete = !any_of(missing);
  }

  // The posteriors of W log terms (one per lane).
  EXLATENT_LANES V posteriors_of(V log_term) const {
    return exp_lanes(log_term - load_lanes<W>(top)) / load_lanes<W>(sum);
  }
  double posterior_of(std::size_t lane, double log_term) const {
    return exp_of(log_term - top[lane]) / sum[lane];
  }

 private:
  // Dimensions j .. j + w - 1 of the group's W rows into x, from W / w
  // transposes of w x w; the lanes that are not numbers.
  template <std::size_t w>
  EXLATENT_LANES BitsOf<V> load_narrow(const double* rows, std::size_t j) {
    using U = LanesOf<w>;
    const std::size_t J = n_dim;
    U part[W / w][w];
    for (std::size_t b = 0; b < W / w; ++b) {
      for (std::size_t i = 0; i < w; ++i) part[b][i] = load_lanes<w>(rows + (b * w + i) * J + j);
      SubjectGroupOf<w>::transpose(part[b]);
    }
    BitsOf<V> missing{};
    for (std::size_t i = 0; i < w; ++i) {
      V v;
      if constexpr (W / w == 2) {
        v = join(part[0][i], part[1][i]);
      } else {
        static_assert(W / w == 4);
        v = join(join(part[0][i], part[1][i]), join(part[2][i], part[3][i]));
      }
      missing |= ~is_number(v);
      store_lanes(&x[(j + i) * W], v);
    }
    return missing;
  }
  // Two vectors of w lanes as one of 2 w.
  template <class U>
  EXLATENT_LANES static auto join(U a, U b) {
    if constexpr (LaneTraits<U>::kWidth == 2) return __builtin_shufflevector(a, b, 0, 1, 2, 3);
    else return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  template <std::size_t>
  friend struct SubjectGroupOf;

  // Rows v[0 .. W-1] (v[l][i]: subject l, dimension i) into columns (v[i][l]).
  EXLATENT_LANES static void transpose(V (&v)[W]) {
    if constexpr (W == 2) {
      const V a = __builtin_shufflevector(v[0], v[1], 0, 2), b = __builtin_shufflevector(v[0], v[1], 1, 3);
      v[0] = a;
      v[1] = b;
    } else if constexpr (W == 4) {
      const V t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 2, 6), t1 = __builtin_shufflevector(v[0], v[1], 1, 5, 3, 7);
      const V t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 2, 6), t3 = __builtin_shufflevector(v[2], v[3], 1, 5, 3, 7);
      v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      v[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      v[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
      static_assert(W == 8);
      V t[8], u[8];
      for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
      }
      for (std::size_t i = 0; i < 8; i += 4)
        for (std::size_t h = 0; h < 2; ++h) {
          u[i + h] = __builtin_shufflevector(t[i + h], t[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
          u[i + h + 2] = __builtin_shufflevector(t[i + h], t[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
      for (std::size_t i = 0; i < 4; ++i) {
        v[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
      }
    }
  }
};

// The group of kLanes subjects, which the evaluations outside the passes use.
using SubjectGroup = SubjectGroupOf<kLanes>;

// K vectors, one per class, that a sweep keeps while it runs: local
// variables (registers, mostly) where K is known at compile time, else the
// group's own storage (`slot` of running).
template <std::size_t kClasses, std::size_t W>
struct ClassLanes {
  LanesOf<W> v[kClasses];
  ClassLanes(SubjectGroupOf<W>&, std::size_t) {}
  EXLATENT_LANES LanesOf<W> get(std::size_t k) const { return v[k]; }
  EXLATENT_LANES void set(std::size_t k, LanesOf<W> value) { v[k] = value; }
};
template <std::size_t W>
struct ClassLanes<0, W> {
  double* p;
  ClassLanes(SubjectGroupOf<W>& s, std::size_t slot) : p(s.running.data() + slot * s.n_class * W) {}
  EXLATENT_LANES LanesOf<W> get(std::size_t k) const { return load_lanes<W>(p + k * W); }
  EXLATENT_LANES void set(std::size_t k, LanesOf<W> value) { store_lanes(p + k * W, value); }
};

// n_{j}(k) = sum_{c != k} g~[j,c] of one dimension, from its g~: the classes
// below k into `others`; then, from the last class down, the classes above k
// added, and update(k, n_{j}(k)) called with the result.
template <std::size_t W, class Values, class Update>
EXLATENT_LANES void other_classes(std::size_t K, const Values& g, Values& others, Update&& update) {
  using V = LanesOf<W>;
  V below = splat<V>(0.0);
  for (std::size_t k = 0; k < K; ++k) {
    others.set(k, below);
    below = below + g.get(k);
  }
  V above = splat<V>(0.0);
  for (std::size_t k = K; k-- > 0;) {
    update(k, others.get(k) + above);
    above = above + g.get(k);
  }
}

// From 6 classes on, the sweeps below keep fewer values across dimensions:
// 3 K running values and K factors no longer fit the 16 vector registers of
// AVX2, and the compiler would move them through the stack on every
// dimension. The forward sweep then forms g~ of every dimension first (the
// diagonal sums in the group's storage), and both sweeps run the recursion
// over the classes in parts of at most kClassesPerSweep, each a sweep over
// the dimensions with only its own classes' running values in registers.
// Every value is formed by the same operations in the same order as in the
// one-sweep form, so the bits are the same; only the order in which the
// cells are visited differs.
inline constexpr std::size_t kSplitClasses = 6;  // and the general loops from there on
// At most this many classes' running values in one sweep of the split form
// (parts of 3 instead ran no faster at K = 7 and 8, nor did the split from
// K = 5).
inline constexpr std::size_t kClassesPerSweep = 4;

// f.template operator()<n>(c0) for consecutive parts c0 .. c0 + n - 1 of
// the K classes, each of at most kClassesPerSweep (K = kClasses where that
// is not 0, and then every part is known at compile time).
template <std::size_t kClasses, class F>
EXLATENT_LANES void for_class_parts(std::size_t K, F&& f) {
  static_assert(kClassesPerSweep == 4);
  if constexpr (kClasses != 0) {
    constexpr std::size_t kParts = (kClasses + kClassesPerSweep - 1) / kClassesPerSweep;
    [&]<std::size_t... p>(std::index_sequence<p...>) EXLATENT_LANE_LAMBDA {
      (f.template operator()<(p + 1) * kClasses / kParts - p * kClasses / kParts>(p * kClasses / kParts), ...);
    }(std::make_index_sequence<kParts>{});
  } else {
    // From kSplitClasses classes on, every part holds 2 to 4.
    const std::size_t parts = (K + kClassesPerSweep - 1) / kClassesPerSweep;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t c0 = p * K / parts, n = (p + 1) * K / parts - c0;
      if (n == 2) f.template operator()<2>(c0);
      else if (n == 3) f.template operator()<3>(c0);
      else f.template operator()<4>(c0);
    }
  }
}

// other_classes for the n classes c0 .. c0 + n - 1 of K, given their g~
// (gk[k - c0]) and the dimension's g~ in memory (g + k * W): the sums below
// c0 and above c0 + n - 1 are formed from memory in the order other_classes
// adds them.
template <std::size_t n, std::size_t W, class Update>
EXLATENT_LANES void other_classes_among(std::size_t K, std::size_t c0, const double* g, const LanesOf<W> (&gk)[n],
                                        Update&& update) {
  using V = LanesOf<W>;
  // Every g~ is +0 or more (or NaN), so the sums start from their first
  // term rather than from 0, which would leave every one the same.
  V below = c0 == 0 ? splat<V>(0.0) : load_lanes<W>(g);
  for (std::size_t c = 1; c < c0; ++c) below = below + load_lanes<W>(g + c * W);
  V others[n];
  others[0] = below;
  below = c0 == 0 ? gk[0] : below + gk[0];
#pragma GCC unroll 8
  for (std::size_t i = 1; i < n; ++i) {
    others[i] = below;
    below = below + gk[i];
  }
  const bool last_part = c0 + n == K;
  V above = last_part ? splat<V>(0.0) : load_lanes<W>(g + (K - 1) * W);
  for (std::size_t c = K - 1; c-- > c0 + n;) above = above + load_lanes<W>(g + c * W);
  update(c0 + n - 1, last_part ? others[n - 1] : others[n - 1] + above);
  above = last_part ? gk[n - 1] : above + gk[n - 1];
  for (std::size_t i = n - 1; i-- > 0;) {
    update(c0 + i, c0 == 0 && i == 0 ? above : others[i] + above);
    above = above + gk[i];
  }
}

// The forward sweep (forward_sweep's, which see) for K >= kSplitClasses
// (kClasses: K at compile time, or 0).
template <std::size_t kClasses, bool kComplete, std::size_t W>
EXLATENT_LANES void forward_sweep_split(const ModelTerms& t, SubjectGroupOf<W>& s, bool keep_log_f) {
  using V = LanesOf<W>;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  if (keep_log_f) s.log_f.resize(J * K * W);
  const V zero = splat<V>(0.0), one = splat<V>(1.0);
  double* diagonal = s.diagonal_log.data();  // the running sums of log f, then the diagonal terms
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) store_lanes(diagonal + k * W, zero);
  V sum_top = zero, product = one, sum_log_g = zero;
  std::size_t until_log = t.renormalise_every;
  const double* mu = t.mu.data();
  const double* log_norm = t.log_norm.data();
  const double* half_precision = t.half_precision.data();
  const double* background = t.background.data();
  for (std::size_t j = 0; j < J; ++j) {
    const V xv = load_lanes<W>(&s.x[j * W]);
    BitsOf<V> observed{};
    if constexpr (!kComplete) observed = is_number(xv);
    V top = splat<V>(-std::numeric_limits<double>::infinity());
    ClassLanes<kClasses, W> factor(s, 0);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t cell = j * K + k;
      const V d = xv - mu[cell];
      V lf = log_norm[cell] - (d * d) * half_precision[cell];
      if constexpr (!kComplete) lf = where(observed, lf, zero);
      store_lanes(diagonal + k * W, load_lanes<W>(diagonal + k * W) + lf);
      top = max_lanes(lf, top);
      factor.set(k, lf);
      if (keep_log_f) store_lanes(&s.log_f[cell * W], lf);
    }
    V total = zero;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      const V u = background[k] * exp_density_lanes(factor.get(k) - top);
      factor.set(k, u);
      total = total + u;
    }
    sum_top = sum_top + top;
    product = product * total;
    if (--until_log == 0) {
      until_log = t.renormalise_every;
      sum_log_g = sum_log_g + log_lanes(product);
      product = one;
    }
    const V inverse = one / total;
    double* g = &s.g[j * K * W];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) store_lanes(g + k * W, factor.get(k) * inverse);
  }
  // The prefix products, a part of the classes at a time.
  auto prefixes = [&]<std::size_t n_part>(std::size_t c0) EXLATENT_LANE_LAMBDA {
    V run_a[n_part], run_n[n_part];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < n_part; ++i) {
      run_a[i] = one;
      run_n[i] = zero;
    }
    for (std::size_t j = 0; j < J; ++j) {
      const double* g = &s.g[j * K * W];
      double* pa = &s.prefix_a[j * K * W];
      double* pn = &s.prefix_n[j * K * W];
      V gk[n_part];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < n_part; ++i) gk[i] = load_lanes<W>(g + (c0 + i) * W);
      other_classes_among<n_part, W>(K, c0, g, gk, [&](std::size_t k, V others_k) EXLATENT_LANE_LAMBDA {
        const V a = run_a[k - c0], n = run_n[k - c0];
        store_lanes(pa + k * W, a);
        store_lanes(pn + k * W, n);
        run_n[k - c0] = n + a * others_k;
        run_a[k - c0] = a * gk[k - c0];
      });
    }
  };
  for_class_parts<kClasses>(K, prefixes);
  const std::size_t last = (J - 1) * K * W;
  V nondiagonal = zero;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k)
    nondiagonal = nondiagonal + load_lanes<W>(&s.g[last + k * W]) * load_lanes<W>(&s.prefix_n[last + k * W]);
  const V scale = t.log_nondiagonal_prior + (sum_top + (sum_log_g + log_lanes(product)));
  const V log_nd = scale + log_lanes(nondiagonal);
  store_lanes(s.nondiagonal_sum, nondiagonal);
  store_lanes(s.log_nondiagonal_scale, scale);
  store_lanes(s.log_nondiagonal, log_nd);
  V top = log_nd;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    const V d = load_lanes<W>(diagonal + k * W) + t.log_pi[k];
    store_lanes(diagonal + k * W, d);
    top = max_lanes(d, top);
  }
  top = where(equal(top, -std::numeric_limits<double>::infinity()), zero, top);
  const V nd_term = exp_lanes(log_nd - top);
  V sum = nd_term;
  double* posterior = s.diagonal_posterior.data();
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    const V term = exp_lanes(load_lanes<W>(diagonal + k * W) - top);
    store_lanes(posterior + k * W, term);
    sum = sum + term;
  }
  store_lanes(s.top, top);
  store_lanes(s.sum, sum);
  store_lanes(s.loglik, top + log_lanes(sum));
  const V inverse_sum = one / sum;
  store_lanes(s.nondiagonal_posterior, nd_term * inverse_sum);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k)
    store_lanes(posterior + k * W, load_lanes<W>(posterior + k * W) * inverse_sum);
}

// The forward sweep: log f, g~, the prefix products, the diagonal logs, and
// from them the likelihoods. kClasses, when not 0, is K known at compile time
// (the loops over the classes then unroll and the running values stay in
// registers); it must equal t.n_class. kComplete: the group is complete (no
// missing cell, no padding), and no mask is applied; either way the bits are
// the same.
template <std::size_t kClasses = 0, bool kComplete = false, std::size_t W>
EXLATENT_LANES void forward_sweep(const ModelTerms& t, SubjectGroupOf<W>& s, bool keep_log_f = false) {
  if constexpr (kClasses >= kSplitClasses) {
    forward_sweep_split<kClasses, kComplete>(t, s, keep_log_f);
    return;
  }
  if constexpr (kClasses == 0)
    if (t.n_class >= kSplitClasses) {
      forward_sweep_split<0, kComplete>(t, s, keep_log_f);
      return;
    }
  using V = LanesOf<W>;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  if (keep_log_f) s.log_f.resize(J * K * W);
  const V zero = splat<V>(0.0), one = splat<V>(1.0);
  ClassLanes<kClasses, W> diagonal(s, 0), run_a(s, 1), run_n(s, 2), factor(s, 3), others(s, 4);
  for (std::size_t k = 0; k < K; ++k) {
    diagonal.set(k, zero);
    run_a.set(k, one);  // the empty set of dimensions: one pattern, "all k"
    run_n.set(k, zero);
  }
  V sum_top = zero, product = one, sum_log_g = zero;
  std::size_t until_log = t.renormalise_every;
  const double* mu = t.mu.data();
  const double* log_norm = t.log_norm.data();
  const double* half_precision = t.half_precision.data();
  const double* background = t.background.data();
  for (std::size_t j = 0; j < J; ++j) {
    const V xv = load_lanes<W>(&s.x[j * W]);
    BitsOf<V> observed{};
    if constexpr (!kComplete) observed = is_number(xv);
    V top = splat<V>(-std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t cell = j * K + k;
      const V d = xv - mu[cell];
      V lf = log_norm[cell] - (d * d) * half_precision[cell];
      if constexpr (!kComplete) lf = where(observed, lf, zero);
      diagonal.set(k, diagonal.get(k) + lf);
      top = max_lanes(lf, top);
      factor.set(k, lf);
      if (keep_log_f) store_lanes(&s.log_f[cell * W], lf);
    }
    V total = zero;
    for (std::size_t k = 0; k < K; ++k) {
      const V u = background[k] * exp_density_lanes(factor.get(k) - top);
      factor.set(k, u);
      total = total + u;
    }
    // total lies in [min w, 1], so the running product of the totals stays
    // normal for renormalise_every dimensions; then its log is taken.
    sum_top = sum_top + top;
    product = product * total;
    if (--until_log == 0) {
      until_log = t.renormalise_every;
      sum_log_g = sum_log_g + log_lanes(product);
      product = one;
    }
    const V inverse = one / total;
    double* g = &s.g[j * K * W];
    for (std::size_t k = 0; k < K; ++k) {
      const V gk = factor.get(k) * inverse;
      factor.set(k, gk);
      store_lanes(g + k * W, gk);
    }
    double* pa = &s.prefix_a[j * K * W];
    double* pn = &s.prefix_n[j * K * W];
    other_classes<W>(K, factor, others, [&](std::size_t k, V others_k) EXLATENT_LANE_LAMBDA {
      const V a = run_a.get(k), n = run_n.get(k);
      store_lanes(pa + k * W, a);
      store_lanes(pn + k * W, n);
      run_n.set(k, n + a * others_k);
      run_a.set(k, a * factor.get(k));
    });
  }
  const std::size_t last = (J - 1) * K * W;
  V nondiagonal = zero;
  for (std::size_t k = 0; k < K; ++k)
    nondiagonal = nondiagonal + load_lanes<W>(&s.g[last + k * W]) * load_lanes<W>(&s.prefix_n[last + k * W]);
  const V scale = t.log_nondiagonal_prior + (sum_top + (sum_log_g + log_lanes(product)));
  const V log_nd = scale + log_lanes(nondiagonal);
  store_lanes(s.nondiagonal_sum, nondiagonal);
  store_lanes(s.log_nondiagonal_scale, scale);
  store_lanes(s.log_nondiagonal, log_nd);
  // log-sum-exp of the K + 1 terms.
  V top = log_nd;
  for (std::size_t k = 0; k < K; ++k) {
    const V d = diagonal.get(k) + t.log_pi[k];
    diagonal.set(k, d);
    store_lanes(&s.diagonal_log[k * W], d);
    top = max_lanes(d, top);
  }
  // Every term 0 (top = -inf), or a value out of range: no scaling. The
  // terms keep their subnormal values (a fit whose non-diagonal mass has
  // underflowed runs on them). Each posterior is its term times 1 / sum.
  top = where(equal(top, -std::numeric_limits<double>::infinity()), zero, top);
  const V nd_term = exp_lanes(log_nd - top);
  V sum = nd_term;
  for (std::size_t k = 0; k < K; ++k) {
    const V term = exp_lanes(diagonal.get(k) - top);
    factor.set(k, term);
    sum = sum + term;
  }
  store_lanes(s.top, top);
  store_lanes(s.sum, sum);
  store_lanes(s.loglik, top + log_lanes(sum));
  const V inverse_sum = one / sum;
  store_lanes(s.nondiagonal_posterior, nd_term * inverse_sum);
  for (std::size_t k = 0; k < K; ++k) store_lanes(&s.diagonal_posterior[k * W], factor.get(k) * inverse_sum);
}

// The backward sweep, after forward_sweep on the same group: for every
// dimension j (last to first) dimension(j), then for every class k cell(j,
// k, m) with m the W posterior masses of the non-diagonal patterns that put
// dimension j in class k: the non-diagonal posterior times g~ n_others / N~
// (0 in the padding lanes). In a lane where 1 / N~ would exceed the largest
// double, the factor exp(log_nondiagonal_scale - top) / sum is applied in
// two parts instead.
template <std::size_t kClasses = 0, std::size_t W, class Dimension, class Cell>
EXLATENT_LANES void backward_sweep(const ModelTerms& t, SubjectGroupOf<W>& s, Dimension&& dimension, Cell&& cell) {
  using V = LanesOf<W>;
  const std::size_t K = kClasses ? kClasses : t.n_class, J = t.n_dim;
  const V zero = splat<V>(0.0), one = splat<V>(1.0);
  const V nondiagonal_sum = load_lanes<W>(s.nondiagonal_sum);
  const BitsOf<V> some = greater(nondiagonal_sum, 0.0);
  V inner = where(some, load_lanes<W>(s.nondiagonal_posterior) / nondiagonal_sum, zero);
  V outer = one;
  const BitsOf<V> tiny = some & less(nondiagonal_sum, 1e-290);
  if (any_of(tiny)) {
    V scale_log = load_lanes<W>(s.log_nondiagonal_scale) - load_lanes<W>(s.top);
    const BitsOf<V> large = greater(scale_log, 700.0);
    const V outer_tiny = where(large, splat<V>(exp_of(700.0)), one);
    scale_log = where(large, scale_log - 700.0, scale_log);
    const V inner_tiny = where(some & is_number(scale_log), exp_lanes(scale_log) / load_lanes<W>(s.sum), zero);
    inner = where(tiny, inner_tiny, inner);
    outer = where(tiny, outer_tiny, outer);
  }
  if (s.count < W) {
    double lane_holds_subject[W];
    for (std::size_t l = 0; l < W; ++l) lane_holds_subject[l] = l < s.count ? 1.0 : 0.0;
    inner = where(equal(load_lanes<W>(lane_holds_subject), 1.0), inner, zero);
  }
  // The non-diagonal masses from g~ n_others: times outer only where some
  // lane needs it (elsewhere outer is 1, which changes no bit).
  auto sweep = [&]<bool kOuter>() EXLATENT_LANE_LAMBDA {
    auto mass = [&](V g_others) EXLATENT_LANE_LAMBDA {
      if constexpr (kOuter) return (inner * g_others) * outer;
      else return inner * g_others;
    };
    if constexpr (kClasses >= kSplitClasses || kClasses == 0) {
      if (K >= kSplitClasses) {
        // A part of the classes at a time (kSplitClasses).
        auto classes = [&]<std::size_t n_part>(std::size_t c0) EXLATENT_LANE_LAMBDA {
          V run_a[n_part], run_n[n_part];
#pragma GCC unroll 8
          for (std::size_t i = 0; i < n_part; ++i) {
            run_a[i] = one;
            run_n[i] = zero;
          }
          for (std::size_t j = J; j-- > 0;) {
            dimension(j);
            const double* gj = &s.g[j * K * W];
            const double* pa = &s.prefix_a[j * K * W];
            const double* pn = &s.prefix_n[j * K * W];
            V gk[n_part];
#pragma GCC unroll 8
            for (std::size_t i = 0; i < n_part; ++i) gk[i] = load_lanes<W>(gj + (c0 + i) * W);
            other_classes_among<n_part, W>(K, c0, gj, gk, [&](std::size_t k, V others_k) EXLATENT_LANE_LAMBDA {
              const V a = run_a[k - c0], n = run_n[k - c0];
              const V others_j = load_lanes<W>(pn + k * W) + load_lanes<W>(pa + k * W) * n;
              cell(j, k, mass(gk[k - c0] * others_j));
              run_n[k - c0] = n + a * others_k;
              run_a[k - c0] = a * gk[k - c0];
            });
          }
        };
        for_class_parts<kClasses>(K, classes);
        return;
      }
    }
    ClassLanes<kClasses, W> run_a(s, 0), run_n(s, 1), g(s, 2), others(s, 3);
    for (std::size_t k = 0; k < K; ++k) {
      run_a.set(k, one);
      run_n.set(k, zero);
    }
    for (std::size_t j = J; j-- > 0;) {
      dimension(j);
      const double* pa = &s.prefix_a[j * K * W];
      const double* pn = &s.prefix_n[j * K * W];
      for (std::size_t k = 0; k < K; ++k) g.set(k, load_lanes<W>(&s.g[(j * K + k) * W]));
      other_classes<W>(K, g, others, [&](std::size_t k, V others_k) EXLATENT_LANE_LAMBDA {
        const V a = run_a.get(k), n = run_n.get(k);
        const V gk = g.get(k);
        const V others_j = load_lanes<W>(pn + k * W) + load_lanes<W>(pa + k * W) * n;
        cell(j, k, mass(gk * others_j));
        run_n.set(k, n + a * others_k);
        run_a.set(k, a * gk);
      });
    }
  };
  if (any_of(tiny)) sweep.template operator()<true>();
  else sweep.template operator()<false>();
}

}  // namespace exlatent::factorised
