#include "exact/block.hpp"

#include <cmath>

#include "model/pattern.hpp"
#include "runtime/simd.hpp"

namespace exlatent::exact {

namespace {

// The kernels are written once for a class count known at compile time
// (KC = 2, 3, 4) and once for any count (KC = 0); each entry point below is
// compiled for AVX2 and for the baseline, and picks its version at every
// call from the runtime's kernel choice (runtime/simd.hpp). (Not through an ifunc resolver: that runs while the program is being
// loaded, before a sanitizer's runtime has started.)
// Nothing here reassociates or contracts: every lane follows the scalar
// rounding order.

#define EXLATENT_KERNEL EXLATENT_LANES_INLINE
// The leaves handed to the kernels return Lanes: inlined always too (see
// lanes.hpp), since a lambda is not built for its enclosing clone's target.
#define EXLATENT_LAMBDA __attribute__((always_inline))
#if defined(__clang__)
// Under clang the entries go without flatten: the kernels are always_inline,
// so every entry still gets them inlined.
#define EXLATENT_AVX2 __attribute__((target("avx2")))
#define EXLATENT_BASELINE
#else
#define EXLATENT_AVX2 __attribute__((target("avx2"), flatten))
#define EXLATENT_BASELINE __attribute__((flatten))
#endif

bool has_avx2() { return runtime::kernel_isa() >= runtime::Isa::Avx2; }

}  // namespace

// name(params) calls name##_body(args), always inlined into a version built
// for AVX2 and one built for the baseline.
#define EXLATENT_ENTRY(name, params, args)                                 \
  EXLATENT_AVX2 static void name##_avx2 params { name##_body args; }       \
  EXLATENT_BASELINE static void name##_baseline params { name##_body args; } \
  void name params { (has_avx2() ? name##_avx2 : name##_baseline) args; }

namespace {

template <std::size_t KC>
EXLATENT_KERNEL std::size_t classes(std::size_t k_rt) {
  return KC != 0 ? KC : k_rt;
}

// out[g] = the K entries in[g*K .. g*K+K-1] added from 0.0 in class order, as
// `result + sum`. out may be in: every group is read before it is written.
template <std::size_t KC>
EXLATENT_KERNEL void reduce_groups(std::size_t k_rt, const Lanes* in, std::size_t groups,
                                   Lanes* out) {
  const std::size_t K = classes<KC>(k_rt);
  for (std::size_t g = 0; g < groups; ++g) {
    Lanes sum = zero_lanes();
    for (std::size_t i = 0; i < K; ++i) sum = in[g * K + i] + sum;
    out[g] = sum;
  }
}

// Reduces `count` values in place, K at a time, down to `until` values.
template <std::size_t KC>
EXLATENT_KERNEL void reduce_in_place(std::size_t k_rt, Lanes* values, std::size_t count,
                                     std::size_t until) {
  const std::size_t K = classes<KC>(k_rt);
  while (count > until) {
    reduce_groups<KC>(k_rt, values, count / K, values);
    count /= K;
  }
}

// The densities of all patterns from the J x K exponentials: level 1 holds
// e/s of each class, level j grows every prefix a into a*K + k with
// (e_j[k] * P(a)) / s_j[k], in place from the last prefix back.
template <std::size_t KC>
EXLATENT_KERNEL void grow_densities(std::size_t k_rt, std::size_t J, const Lanes* e,
                                    const double* root, Lanes* d) {
  const std::size_t K = classes<KC>(k_rt);
  for (std::size_t k = 0; k < K; ++k) d[k] = e[k] / root[k];
  std::size_t count = K;
  for (std::size_t j = 1; j < J; ++j) {
    const Lanes* ej = e + j * K;
    const double* rj = root + j * K;
    for (std::size_t a = count; a-- > 0;) {
      const Lanes prefix = d[a];
      Lanes* out = d + a * K;
      for (std::size_t k = 0; k < K; ++k) out[k] = (ej[k] * prefix) / rj[k];
    }
    count *= K;
  }
}

// A held class: the nested sum over the patterns whose entry `held_dim`
// (0-based) is `cls`, given the value of every run below that level
// (run(a) for the prefix a, a < K^held_dim, followed by cls). At the held
// level the one class followed is added to 0.0; above it the prefixes are
// reduced as usual.
// Chain steps taken per group of K leaves: a group's own work is about two
// additions' latency, so two steps of the table sum fit beside it.
constexpr int kStepsPerGroup = 2;

template <std::size_t KC, class Run>
EXLATENT_KERNEL Lanes close_held(std::size_t k_rt, std::size_t prefixes, Run run, Lanes* held,
                                 TableChain& chain) {
  const std::size_t K = classes<KC>(k_rt);
  if (prefixes == 1) return run(0) + zero_lanes();
  // The held level and the last prefix level in one sweep.
  const std::size_t groups = prefixes / K;
  for (std::size_t g = 0; g < groups; ++g) {
    Lanes sum = zero_lanes();
    for (std::size_t i = 0; i < K; ++i) sum = (run(g * K + i) + zero_lanes()) + sum;
    held[g] = sum;
    for (int t = 0; t < kStepsPerGroup; ++t) chain.step();
  }
  reduce_in_place<KC>(k_rt, held, groups, 1);
  return held[0];
}

struct Layout {
  std::size_t K, J, n;
  // K^p for the prefix count of a held dimension and the run length below it.
  std::size_t power(std::size_t p) const {
    std::size_t v = 1;
    for (std::size_t i = 0; i < p; ++i) v *= K;
    return v;
  }
};

// The nested sum with dimension held_dim held at cls of leaf(m) over the
// row: every run of K^(J-1-held_dim) leaves under prefix (a, cls) is reduced
// to one value, then the held level and the prefixes are closed.
template <std::size_t KC, class Leaf>
EXLATENT_KERNEL Lanes held_sum(const Layout& s, std::size_t held_dim, std::size_t cls, Leaf leaf,
                               Lanes* groups, Lanes* held, TableChain& chain) {
  const std::size_t K = classes<KC>(s.K);
  const std::size_t prefixes = s.power(held_dim);
  const std::size_t run = s.power(s.J - 1 - held_dim);
  if (run == 1)
    return close_held<KC>(
        s.K, prefixes, [&](std::size_t a) EXLATENT_LAMBDA { return leaf(a * K + cls); }, held,
        chain);
  const std::size_t per_run = run / K;
  for (std::size_t a = 0; a < prefixes; ++a) {
    const std::size_t base = (a * K + cls) * run;
    Lanes* out = groups + a * per_run;
    for (std::size_t g = 0; g < per_run; ++g) {
      Lanes sum = zero_lanes();
      for (std::size_t i = 0; i < K; ++i) sum = leaf(base + g * K + i) + sum;
      out[g] = sum;
      for (int t = 0; t < kStepsPerGroup; ++t) chain.step();
    }
  }
  reduce_in_place<KC>(s.K, groups, prefixes * per_run, prefixes);
  return close_held<KC>(
      s.K, prefixes, [&](std::size_t a) EXLATENT_LAMBDA { return groups[a]; }, held, chain);
}

template <std::size_t KC>
EXLATENT_KERNEL void densities_k(const Layout& s, const Lanes* observation, const Model& model,
                                 Lanes* exponential, Lanes* groups, Lanes* row, LanesPair* parts) {
  const std::size_t K = classes<KC>(s.K);
  // The exponents of every cell and lane first, then the exponentials in one
  // plain loop of library calls: lanes written one by one and read back as a
  // vector at once would stall on every cell.
  for (std::size_t j = 0; j < s.J; ++j) {
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t c = j * K + k;
      const Lanes diff = observation[j] - model.mu[c];
      exponential[c] = ((diff * 0.5) * diff) / model.sigma2[c];
    }
  }
  // exp(-q) with the scalar negation, a flip of the sign bit (NaNs included).
  double* e = reinterpret_cast<double*>(exponential);
  for (std::size_t i = 0; i < s.J * K * kLanes; ++i) e[i] = std::exp(-e[i]);
  grow_densities<KC>(s.K, s.J, exponential, model.root.data(), row);

  // Diagonal part: density * (pi_diag[k] - delta) + sum over k; the diagonal
  // pattern of class k has index k * (1 + K + ... + K^(J-1)).
  const std::size_t ones = model::diagonal_step(s.n, K);
  Lanes diagonal = zero_lanes();
  for (std::size_t k = 0; k < K; ++k)
    diagonal = row[k * ones] * model.diagonal_weight[k] + diagonal;
  reduce_groups<KC>(s.K, row, s.n / K, groups);
  reduce_in_place<KC>(s.K, groups, s.n / K, 1);
  *parts = {diagonal, groups[0]};
}

template <std::size_t KC>
EXLATENT_KERNEL void posterior_k(const Layout& s, const Model& model, const LanesPair& parts,
                                 bool constrained, const Lanes& previous_lik,
                                 Lanes* diagonal_density, Lanes* row) {
  const std::size_t K = classes<KC>(s.K);
  const std::size_t ones = model::diagonal_step(s.n, K);
  const double delta = model.delta;
  for (std::size_t k = 0; k < K; ++k) diagonal_density[k] = row[k * ones];
  const Lanes denominator = delta * parts.pattern_sum + parts.diagonal;
  for (std::size_t m = 0; m < s.n; ++m) row[m] = (delta * row[m]) / denominator;
  for (std::size_t k = 0; k < K; ++k) {
    Lanes& entry = row[k * ones];
    entry = constrained ? (entry * model.pi_diag[k]) / delta
                        : (diagonal_density[k] * model.pi_diag[k]) / previous_lik;
  }
}

template <std::size_t KC>
EXLATENT_KERNEL void mean_sums_k(const Layout& s, const Lanes* observation, const Lanes* row,
                                 Lanes* levels, Lanes* groups, Lanes* held, Lanes* numerator,
                                 Lanes* denominator, TableChain* chain_in) {
  const std::size_t K = classes<KC>(s.K);
  TableChain chain = *chain_in;  // a local, so that its running total stays in a register
  // The denominators of every cell share the reductions of the row: level l
  // (l = 1 .. J-1) holds the nested sum under every prefix of length l.
  const Lanes* level_of[64];
  level_of[s.J] = row;
  {
    Lanes* next = levels;
    const Lanes* from = row;
    std::size_t count = s.n;
    for (std::size_t l = s.J - 1; l >= 1; --l) {
      reduce_groups<KC>(s.K, from, count / K, next);
      level_of[l] = next;
      from = next;
      next += count / K;
      count /= K;
    }
  }
  for (std::size_t j = 0; j < s.J; ++j) {
    const Lanes xv = observation[j];
    const Lanes* runs = level_of[j + 1];
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t c = j * K + k;
      denominator[c] = close_held<KC>(
          s.K, s.power(j), [&](std::size_t a) EXLATENT_LAMBDA { return runs[a * K + k]; }, held,
          chain);
      numerator[c] = held_sum<KC>(
          s, j, k, [&](std::size_t m) EXLATENT_LAMBDA { return row[m] * xv; }, groups, held,
          chain);
    }
  }
  chain.finish();
  *chain_in = chain;
}

template <std::size_t KC>
EXLATENT_KERNEL void variance_sums_k(const Layout& s, const Lanes* observation, const Lanes* row,
                                     const double* mu, Lanes* groups, Lanes* held, Lanes* numerator,
                                     TableChain* chain_in) {
  const std::size_t K = classes<KC>(s.K);
  TableChain chain = *chain_in;  // a local, so that its running total stays in a register
  for (std::size_t j = 0; j < s.J; ++j) {
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t c = j * K + k;
      // (e * (xv - m)) * (xv - m): the deviation is the same at every leaf.
      const Lanes deviation = observation[j] - mu[c];
      numerator[c] = held_sum<KC>(
          s, j, k, [&](std::size_t m) EXLATENT_LAMBDA { return (row[m] * deviation) * deviation; },
          groups, held, chain);
    }
  }
  chain.finish();
  *chain_in = chain;
}

// Four doubles: the unit of the transposes between the lane layout and the
// table layout (kLanes is a multiple of four).
typedef double Quad __attribute__((vector_size(4 * sizeof(double)), aligned(8)));

// A 4 x 4 transpose: out[i][l] = in[l][i]. Moves bits only.
EXLATENT_KERNEL void transpose4(const Quad in[4], Quad out[4]) {
  const Quad t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
  const Quad t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
  const Quad t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
  const Quad t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Copied in place rather than returned: clang refuses a call that returns a
// 256-bit vector in the baseline clone, even an inlined one.
EXLATENT_KERNEL void load_quad(Quad& v, const double* p) { __builtin_memcpy(&v, p, sizeof v); }
EXLATENT_KERNEL void store_quad(double* p, const Quad& v) { __builtin_memcpy(p, &v, sizeof v); }

static_assert(kLanes % 4 == 0);

#define EXLATENT_DISPATCH(call) \
  switch (s.K) {                \
    case 2:                     \
      call(2);                  \
      break;                    \
    case 3:                     \
      call(3);                  \
      break;                    \
    case 4:                     \
      call(4);                  \
      break;                    \
    default:                    \
      call(0);                  \
      break;                    \
  }

EXLATENT_KERNEL void densities_entry_body(const Layout& s, const Lanes* observation, const Model& model,
                                    Lanes* exponential, Lanes* groups, Lanes* row,
                                    LanesPair* parts){
#define CALL(KC) densities_k<KC>(s, observation, model, exponential, groups, row, parts)
    EXLATENT_DISPATCH(CALL)
#undef CALL
}
EXLATENT_ENTRY(densities_entry,
               (const Layout& s, const Lanes* observation, const Model& model,
                Lanes* exponential, Lanes* groups, Lanes* row, LanesPair* parts),
               (s, observation, model, exponential, groups, row, parts))

EXLATENT_KERNEL void posterior_entry_body(const Layout& s, const Model& model, const LanesPair& parts,
                                    bool constrained, const Lanes& previous_lik,
                                    Lanes* diagonal_density, Lanes* row){
#define CALL(KC) posterior_k<KC>(s, model, parts, constrained, previous_lik, diagonal_density, row)
    EXLATENT_DISPATCH(CALL)
#undef CALL
}
EXLATENT_ENTRY(posterior_entry,
               (const Layout& s, const Model& model, const LanesPair& parts, bool constrained,
                const Lanes& previous_lik, Lanes* diagonal_density, Lanes* row),
               (s, model, parts, constrained, previous_lik, diagonal_density, row))

EXLATENT_KERNEL void mean_sums_entry_body(const Layout& s, const Lanes* observation, const Lanes* row,
                                    Lanes* levels, Lanes* groups, Lanes* held, Lanes* numerator,
                                    Lanes* denominator, TableChain* chain) {
#define CALL(KC) \
  mean_sums_k<KC>(s, observation, row, levels, groups, held, numerator, denominator, chain)
  EXLATENT_DISPATCH(CALL)
#undef CALL
}
EXLATENT_ENTRY(mean_sums_entry,
               (const Layout& s, const Lanes* observation, const Lanes* row, Lanes* levels,
                Lanes* groups, Lanes* held, Lanes* numerator, Lanes* denominator,
                TableChain* chain),
               (s, observation, row, levels, groups, held, numerator, denominator, chain))

EXLATENT_KERNEL void variance_sums_entry_body(const Layout& s, const Lanes* observation, const Lanes* row,
                                        const double* mu, Lanes* groups, Lanes* held,
                                        Lanes* numerator, TableChain* chain) {
#define CALL(KC) variance_sums_k<KC>(s, observation, row, mu, groups, held, numerator, chain)
  EXLATENT_DISPATCH(CALL)
#undef CALL
}
EXLATENT_ENTRY(variance_sums_entry,
               (const Layout& s, const Lanes* observation, const Lanes* row, const double* mu,
                Lanes* groups, Lanes* held, Lanes* numerator, TableChain* chain),
               (s, observation, row, mu, groups, held, numerator, chain))

}  // namespace

EXLATENT_KERNEL void store_rows_body(const Lanes* row, std::size_t n, double* const subject_row[kLanes],
                               std::size_t valid) {
  const double* r = reinterpret_cast<const double*>(row);
  std::size_t m = 0;
  for (; m + 4 <= n; m += 4)
    for (std::size_t h = 0; h < kLanes && h < valid; h += 4) {
      Quad in[4];
      for (std::size_t i = 0; i < 4; ++i) load_quad(in[i], r + (m + i) * kLanes + h);
      Quad out[4];
      transpose4(in, out);
      for (std::size_t l = h; l < h + 4 && l < valid; ++l)
        store_quad(subject_row[l] + m, out[l - h]);
    }
  for (; m < n; ++m)
    for (std::size_t l = 0; l < valid; ++l) subject_row[l][m] = row[m][l];
}
EXLATENT_ENTRY(store_rows,
               (const Lanes* row, std::size_t n, double* const subject_row[kLanes],
                std::size_t valid),
               (row, n, subject_row, valid))

EXLATENT_KERNEL void load_rows_body(const double* const subject_row[kLanes], std::size_t n, Lanes* row) {
  double* r = reinterpret_cast<double*>(row);
  std::size_t m = 0;
  for (; m + 4 <= n; m += 4)
    for (std::size_t h = 0; h < kLanes; h += 4) {
      Quad in[4];
      for (std::size_t i = 0; i < 4; ++i) load_quad(in[i], subject_row[h + i] + m);
      Quad out[4];
      transpose4(in, out);
      for (std::size_t i = 0; i < 4; ++i) store_quad(r + (m + i) * kLanes + h, out[i]);
    }
  for (; m < n; ++m)
    for (std::size_t l = 0; l < kLanes; ++l) row[m][l] = subject_row[l][m];
}
EXLATENT_ENTRY(load_rows,
               (const double* const subject_row[kLanes], std::size_t n, Lanes* row),
               (subject_row, n, row))

Block::Block(const Shape& shape)
    : n_class_(shape.n_class),
      n_dim_(shape.n_dim),
      n_pattern_(shape.n_pattern),
      n_subj_(shape.n_subj),
      observation_(shape.n_dim),
      exponential_(shape.n_cells()),
      diagonal_density_(shape.n_class),
      groups_(shape.n_pattern / shape.n_class + 1),
      held_(shape.n_pattern / shape.n_class + 1),
      levels_(shape.n_pattern / (shape.n_class - 1) + 1) {}

std::size_t Block::scratch_lanes(const Shape& shape) {
  return shape.n_dim + shape.n_cells() + shape.n_class + 2 * (shape.n_pattern / shape.n_class + 1) +
         shape.n_pattern / (shape.n_class - 1) + 1;
}

void Block::load_observations(const double* x, std::size_t first) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t s = first + l < n_subj_ ? first + l : n_subj_ - 1;
    for (std::size_t j = 0; j < n_dim_; ++j) observation_[j][l] = x[s * n_dim_ + j];
  }
}

LanesPair Block::densities(const Model& model, Lanes* row) {
  LanesPair parts;
  densities_entry({n_class_, n_dim_, n_pattern_}, observation_.data(), model, exponential_.data(),
                  groups_.data(), row, &parts);
  return parts;
}

void Block::posterior(const Model& model, const LanesPair& parts, bool constrained,
                      const Lanes& previous_lik, Lanes* row) {
  posterior_entry({n_class_, n_dim_, n_pattern_}, model, parts, constrained, previous_lik,
                  diagonal_density_.data(), row);
}

void Block::mean_sums(const Lanes* row, Lanes* numerator, Lanes* denominator,
                      TableChain& chain) {
  mean_sums_entry({n_class_, n_dim_, n_pattern_}, observation_.data(), row, levels_.data(),
                  groups_.data(), held_.data(), numerator, denominator, &chain);
}

void Block::variance_sums(const Lanes* row, const double* mu, Lanes* numerator, TableChain& chain) {
  variance_sums_entry({n_class_, n_dim_, n_pattern_}, observation_.data(), row, mu, groups_.data(),
                      held_.data(), numerator, &chain);
}

}  // namespace exlatent::exact
