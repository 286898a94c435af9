// exp and log of a vector of doubles at once: branch-free formulas of
// additions, multiplications, one division and bit operations (GCC and Clang
// vector extensions), for vectors of 2, 4 or 8 doubles: the registers of the
// baseline, of AVX2 and of AVX-512. Every operation is IEEE-rounded, lane by
// lane, and the build contracts nothing into FMA, so the results are the same
// bits on every CPU and at every width. exp and log are within about 2 units
// in the last place of the true values (not the C library's bits);
// exp_density_lanes, the one exponential of every cell, trades a few of those
// units for fewer operations (its bound is stated with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace exlatent::factorised {

// The widths the code is built for: a vector of W doubles fills one register
// of the baseline (16 bytes), of AVX2 (32) or of AVX-512 (64).
inline constexpr std::size_t kBaselineWidth = 2, kAvx2Width = 4, kAvx512Width = 8;

// Subjects whose sums one row of lane sums holds side by side (the widest
// width): a subject's partial sums go to slot (subject mod kLanes) whatever
// the width of the code that computes them, and the slots are added in slot
// order, so that the sums have the same bits at every width.
inline constexpr std::size_t kLanes = 8;

// A vector of W doubles and the unsigned integers of the same bits. Vectors
// are loaded from and stored to plain double arrays by copies (load_lanes,
// store_lanes), so that only the alignment of a double is assumed there.
template <std::size_t W>
struct LaneTypes;
#define EXLATENT_LANE_TYPES(W)                                                                         \
  template <>                                                                                          \
  struct LaneTypes<W> {                                                                                \
    typedef double Values __attribute__((vector_size(W * sizeof(double))));                \
    typedef std::uint64_t Bits __attribute__((vector_size(W * sizeof(double))));           \
    typedef std::int64_t SignedBits __attribute__((vector_size(W * sizeof(double))));      \
  }
EXLATENT_LANE_TYPES(2);
EXLATENT_LANE_TYPES(4);
EXLATENT_LANE_TYPES(8);
#undef EXLATENT_LANE_TYPES

template <std::size_t W>
using LanesOf = typename LaneTypes<W>::Values;

// The width and the bits type of a vector type.
template <class V>
struct LaneTraits;
template <std::size_t W>
struct LaneTraitsOf {
  static constexpr std::size_t kWidth = W;
  using Bits = typename LaneTypes<W>::Bits;
};
template <>
struct LaneTraits<LanesOf<2>> : LaneTraitsOf<2> {};
template <>
struct LaneTraits<LanesOf<4>> : LaneTraitsOf<4> {};
template <>
struct LaneTraits<LanesOf<8>> : LaneTraitsOf<8> {};
template <class V>
using BitsOf = typename LaneTraits<V>::Bits;

// The vector of kLanes doubles, which code outside the hot kernels uses.
using Lanes = LanesOf<kLanes>;
using LaneBits = BitsOf<Lanes>;

// Vectors cross no call boundary (their passing convention depends on the
// instruction set), so every function that takes or returns them is inlined.
#define EXLATENT_LANES [[gnu::always_inline]] inline
// The same for a lambda that takes or returns vectors.
#define EXLATENT_LANE_LAMBDA __attribute__((always_inline))

template <class V = Lanes>
EXLATENT_LANES V splat(double v) {
  return V{} + v;
}
EXLATENT_LANES Lanes lanes_of(double v) { return splat<Lanes>(v); }
template <std::size_t W = kLanes>
EXLATENT_LANES LanesOf<W> load_lanes(const double* p) {
  LanesOf<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
EXLATENT_LANES void store_lanes(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Comparisons give a mask per lane (all bits set where the comparison
// holds). Code built for a width compares vectors of that width, which its
// registers hold; the result is the same at any width.
template <class V>
EXLATENT_LANES BitsOf<V> less(V a, V b) {
  return (BitsOf<V>)(a < b);
}
template <class V>
EXLATENT_LANES BitsOf<V> greater(V a, V b) {
  return (BitsOf<V>)(b < a);
}
template <class V>
EXLATENT_LANES BitsOf<V> equal(V a, V b) {
  return (BitsOf<V>)(a == b);
}
template <class V>
EXLATENT_LANES BitsOf<V> less(V a, double b) {
  return less(a, splat<V>(b));
}
template <class V>
EXLATENT_LANES BitsOf<V> greater(V a, double b) {
  return less(splat<V>(b), a);
}
template <class V>
EXLATENT_LANES BitsOf<V> equal(V a, double b) {
  return equal(a, splat<V>(b));
}
template <class V>
EXLATENT_LANES BitsOf<V> is_number(V a) {  // not NaN
  return equal(a, a);
}

// where(mask, a, b): a in the lanes where mask is set, else b; every lane
// of a mask has all its bits set or none (as the comparisons above give).
// A blend on the sign bit where the registers are 4 or 8 wide (one
// instruction), bit operations on the baseline's, which has no blend (a
// comparison with 0 there became a branch per lane).
template <class V>
EXLATENT_LANES V where(BitsOf<V> m, V a, V b) {
  constexpr std::size_t kW = LaneTraits<V>::kWidth;
  if constexpr (kW == 2) {
    using B = BitsOf<V>;
    return (V)((m & (B)a) | (~m & (B)b));
  } else {
    return (typename LaneTypes<kW>::SignedBits)m < 0 ? a : b;
  }
}
// The larger of a and b, lane by lane; b where they are equal or either is
// NaN (one instruction).
template <class V>
EXLATENT_LANES V max_lanes(V a, V b) {
  return a > b ? a : b;
}
template <class V>
EXLATENT_LANES V max_lanes(V a, double b) {
  return max_lanes(a, splat<V>(b));
}
// Whether any lane of a mask is set.
template <class B>
EXLATENT_LANES bool any_of(B m) {
  std::uint64_t all = 0;
  for (std::size_t l = 0; l < sizeof(B) / sizeof(std::uint64_t); ++l) all |= m[l];
  return all != 0;
}

namespace elementary_detail {

// 1.5 * 2^52: adding it rounds a double below 2^51 in magnitude to an
// integer, which then sits in the low bits.
inline constexpr double kRound = 6755399441055744.0;
inline constexpr double kLog2e = 1.4426950408889634;
// ln 2 in two parts; n * kLn2High is exact for |n| < 2^11.
inline constexpr double kLn2High = 6.93147180369123816490e-01;
inline constexpr double kLn2Low = 1.90821492927058770002e-10;

// 2^n for integer-valued n in [-1022, 1023].
template <class V>
EXLATENT_LANES V power_of_two(V n) {
  using B = BitsOf<V>;
  const B i = (B)(n + kRound) - (B)splat<V>(kRound);  // n as an integer
  return (V)((i + 1023) << 52);
}

// n, the nearest integer to x / ln 2, and r = x - n ln 2, |r| <= ln2 / 2.
template <class V>
EXLATENT_LANES V reduce(V x, V& n) {
  n = (x * kLog2e + kRound) - kRound;
  return (x - n * kLn2High) - n * kLn2Low;
}

// e^x = p * 2^n with p = e^r (reduce).
template <class V>
EXLATENT_LANES V exp_reduced(V x, V& n) {
  const V r = reduce(x, n);
  // Taylor series to r^13 (the remainder is below 2^-57 for |r| <= ln2 / 2),
  // evaluated by Estrin's scheme: pairs of terms, then powers r^2, r^4, r^8,
  // so that the lanes' work is four short chains rather than one long one.
  const V r2 = r * r;
  const V r4 = r2 * r2;
  const V r8 = r4 * r4;
  const V q0 = 1.0 + r;
  const V q1 = 0.5 + r * (1.0 / 6.0);
  const V q2 = (1.0 / 24.0) + r * (1.0 / 120.0);
  const V q3 = (1.0 / 720.0) + r * (1.0 / 5040.0);
  const V q4 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
  const V q5 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
  const V q6 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
  const V s0 = q0 + q1 * r2;
  const V s1 = q2 + q3 * r2;
  const V s2 = q4 + q5 * r2;
  const V t1 = s2 + q6 * r4;
  return (s0 + s1 * r4) + t1 * r8;
}

}  // namespace elementary_detail

// e^x: 0 below about -745.1, +inf above about 709.8, NaN for NaN.
template <class V>
EXLATENT_LANES V exp_lanes(V x) {
  using namespace elementary_detail;
  V n;
  const V p = exp_reduced(x, n);
  // 2^n in two factors, so that results below the smallest normal double
  // are rounded once into the subnormals rather than lost. Out of range the
  // bits are meaningless and the selections below replace them.
  const V half = (n * 0.5 + kRound) - kRound;
  V v = (p * power_of_two(half)) * power_of_two(n - half);
  v = where(less(x, -746.0), splat<V>(0.0), v);
  v = where(greater(x, 710.0), splat<V>(std::numeric_limits<double>::infinity()), v);
  return v;
}

// e^x for finite x <= 0: the same bits as exp_lanes down to x = -708.7 or so
// (2^n with n >= -1022: results down to about the smallest normal double),
// and 0 below, where exp_lanes gives a subnormal. For factors taken relative
// to the largest of a sum, which such a value leaves unchanged. One power of
// two instead of two, and one selection instead of two.
template <class V>
EXLATENT_LANES V exp_nonpositive_lanes(V x) {
  using namespace elementary_detail;
  V n;
  const V p = exp_reduced(x, n);
  return where(less(n, -1022.0), splat<V>(0.0), p * power_of_two(n));
}

// The densities' exponential, e^x for finite x <= 0 and -inf, relative to
// the largest of a sum as exp_nonpositive_lanes, and 0 where that gives 0
// (2^n below the normal doubles). e^r = 1 + r + r^2 q(r) with q of degree 8
// fitted to (e^r - 1 - r) / r^2 at the Chebyshev points of |r| <= ln2 / 2;
// the fit leaves below 9e-16 relative and the rounding of its operations
// brings the whole to below 2e-15 relative (tests/factorised/test_elementary
// holds it to that over the whole range), with 13 operations fewer than the
// series of exp_lanes and two clamps instead of a comparison and a selection.
inline constexpr double kDensityExpRelativeError = 2e-15;
template <class V>
EXLATENT_LANES V exp_density_lanes(V x) {
  using namespace elementary_detail;
  V n;
  const V r = reduce(max_lanes(x, -746.0), n);  // n >= -1077: r stays in range
  const V r2 = r * r;
  const V r4 = r2 * r2;
  const V r8 = r4 * r4;
  const V a0 = 0.5 + r * 0.16666666666648303;
  const V a1 = 0.041666666666651364 + r * 0.008333333353717156;
  const V a2 = 0.0013888888905871347 + r * 0.0001984120875699232;
  const V a3 = 2.4801536409064087e-05 + r * 2.7625102005388108e-06;
  const V q = ((a0 + a1 * r2) + (a2 + a3 * r2) * r4) + r8 * 2.761379555451986e-07;
  const V p = 1.0 + (r + r2 * q);
  // 2^-1023 by power_of_two is +0: every n below -1022 gives 0.
  return p * power_of_two(max_lanes(n, -1023.0));
}

// ln x: -inf for 0, NaN below 0 or for NaN, +inf for +inf.
template <class V>
EXLATENT_LANES V log_lanes(V x) {
  using namespace elementary_detail;
  using B = BitsOf<V>;
  const B tiny = less(x, 2.2250738585072014e-308);
  const V y = where(tiny, x * 4503599627370496.0, x);  // subnormals times 2^52
  const B b = (B)y;
  // y = m * 2^e with m in [1, 2): the biased exponent as a double.
  const V biased = (V)(((b >> 52) & 0x7ff) | 0x4330000000000000ULL) - 4503599627370496.0;
  V m = (V)((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  V e = biased - where(tiny, splat<V>(1075.0), splat<V>(1023.0));
  const B high = greater(m, 1.4142135623730951);
  m = where(high, m * 0.5, m);
  e = where(high, e + 1.0, e);
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716: the series to
  // s^21 leaves less than 2^-60. Its sum in u = s^2 (terms 1/3 .. 1/21) by
  // Estrin's scheme, as in exp_lanes.
  const V s = (m - 1.0) / (m + 1.0);
  const V s2 = s * s;
  const V u2 = s2 * s2;
  const V u4 = u2 * u2;
  const V u8 = u4 * u4;
  const V a0 = (1.0 / 3.0) + s2 * (1.0 / 5.0);
  const V a1 = (1.0 / 7.0) + s2 * (1.0 / 9.0);
  const V a2 = (1.0 / 11.0) + s2 * (1.0 / 13.0);
  const V a3 = (1.0 / 15.0) + s2 * (1.0 / 17.0);
  const V a4 = (1.0 / 19.0) + s2 * (1.0 / 21.0);
  const V p = ((a0 + a1 * u2) + (a2 + a3 * u2) * u4) + a4 * u8;
  const V ln_m = 2.0 * s + (2.0 * s) * (s2 * p);
  V v = e * kLn2High + (ln_m + e * kLn2Low);
  v = where(equal(x, 0.0), splat<V>(-std::numeric_limits<double>::infinity()), v);
  v = where(equal(x, std::numeric_limits<double>::infinity()), x, v);
  v = where(less(x, 0.0) | ~is_number(x), splat<V>(std::numeric_limits<double>::quiet_NaN()), v);
  return v;
}

// One value through the lane formulas (lane 0), for the few places that
// need a single exp or log with the same bits as the lanes.
inline double exp_of(double x) { return exp_lanes(splat<LanesOf<kBaselineWidth>>(x))[0]; }
inline double log_of(double x) { return log_lanes(splat<LanesOf<kBaselineWidth>>(x))[0]; }

}  // namespace exlatent::factorised
