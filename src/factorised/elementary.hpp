// exp and log of kLanes values at once: branch-free formulas of additions,
// multiplications, one division and bit operations on vectors of doubles
// (GCC and Clang vector extensions; without wider registers they are split
// into the baseline's). Every operation is IEEE-rounded, lane by lane, and
// the build contracts nothing into FMA, so the results are the same bits on
// every CPU. They are within about 2 units in the last place of the true
// values (not the C library's bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace exlatent::factorised {

// Subjects worked on side by side.
inline constexpr std::size_t kLanes = 8;

// Only the alignment of a double is assumed: lanes are loaded from and stored
// to plain double arrays.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double)), aligned(8)));
typedef std::uint64_t LaneBits __attribute__((vector_size(kLanes * sizeof(double)), aligned(8)));

// Lanes cross no call boundary (their passing convention depends on the
// instruction set), so every function that takes or returns them is inlined.
#define EXLATENT_LANES [[gnu::always_inline]] inline
// The same for a lambda that takes or returns lanes.
#define EXLATENT_LANE_LAMBDA __attribute__((always_inline))

EXLATENT_LANES Lanes lanes_of(double v) { return Lanes{} + v; }
EXLATENT_LANES Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
EXLATENT_LANES void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Comparisons give a mask per lane (all bits set where the comparison holds).
// They are made on vectors of the width of the registers the code is built
// for (kIsa: 16 bytes for the baseline, 32 in code built for AVX2): a
// comparison of the wide vectors would be lowered lane by lane through scalar
// code. The width changes how a comparison is carried out, never its result,
// so every function below gives the same bits for either width.
inline constexpr int kBaseline = 16, kAvx2 = 32;

namespace elementary_detail {
template <int kIsa>
struct Native {
  typedef double Values __attribute__((vector_size(kIsa)));
  typedef long Mask __attribute__((vector_size(kIsa)));
  static constexpr std::size_t kParts = sizeof(Lanes) / kIsa;
};

template <int kIsa, class Compare>
EXLATENT_LANES LaneBits compare(Lanes a, Lanes b, Compare op) {
  using N = Native<kIsa>;
  typename N::Values pa[N::kParts], pb[N::kParts];
  typename N::Mask m[N::kParts];
  std::memcpy(pa, &a, sizeof a);
  std::memcpy(pb, &b, sizeof b);
  for (std::size_t i = 0; i < N::kParts; ++i) m[i] = op(pa[i], pb[i]);
  LaneBits r;
  std::memcpy(&r, m, sizeof r);
  return r;
}
}  // namespace elementary_detail

template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits less(Lanes a, Lanes b) {
  return elementary_detail::compare<kIsa>(a, b, [](auto x, auto y) { return x < y; });
}
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits greater(Lanes a, Lanes b) { return less<kIsa>(b, a); }
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits equal(Lanes a, Lanes b) {
  return elementary_detail::compare<kIsa>(a, b, [](auto x, auto y) { return x == y; });
}
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits less(Lanes a, double b) { return less<kIsa>(a, lanes_of(b)); }
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits greater(Lanes a, double b) { return less<kIsa>(lanes_of(b), a); }
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits equal(Lanes a, double b) { return equal<kIsa>(a, lanes_of(b)); }
template <int kIsa = kBaseline>
EXLATENT_LANES LaneBits is_number(Lanes a) { return equal<kIsa>(a, a); }  // not NaN

// where(mask, a, b): a in the lanes where mask is set, else b; bit
// operations, which every instruction set has (a vector ?: may be lowered
// lane by lane with branches).
EXLATENT_LANES Lanes where(LaneBits m, Lanes a, Lanes b) {
  return (Lanes)(((LaneBits)a & m) | ((LaneBits)b & ~m));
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
EXLATENT_LANES Lanes power_of_two(Lanes n) {
  const LaneBits i = (LaneBits)(n + kRound) - (LaneBits)lanes_of(kRound);  // n as an integer
  return (Lanes)((i + 1023) << 52);
}

}  // namespace elementary_detail

namespace elementary_detail {

// e^x = p * 2^n with n the nearest integer to x / ln 2 and p = e^r,
// |r| <= ln2 / 2.
EXLATENT_LANES Lanes exp_reduced(Lanes x, Lanes& n) {
  n = (x * kLog2e + kRound) - kRound;
  const Lanes r = (x - n * kLn2High) - n * kLn2Low;
  // Taylor series to r^13 (the remainder is below 2^-57 for |r| <= ln2 / 2),
  // evaluated by Estrin's scheme: pairs of terms, then powers r^2, r^4, r^8,
  // so that the lanes' work is four short chains rather than one long one.
  const Lanes r2 = r * r;
  const Lanes r4 = r2 * r2;
  const Lanes r8 = r4 * r4;
  const Lanes q0 = 1.0 + r;
  const Lanes q1 = 0.5 + r * (1.0 / 6.0);
  const Lanes q2 = (1.0 / 24.0) + r * (1.0 / 120.0);
  const Lanes q3 = (1.0 / 720.0) + r * (1.0 / 5040.0);
  const Lanes q4 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
  const Lanes q5 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
  const Lanes q6 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
  const Lanes s0 = q0 + q1 * r2;
  const Lanes s1 = q2 + q3 * r2;
  const Lanes s2 = q4 + q5 * r2;
  const Lanes t1 = s2 + q6 * r4;
  return (s0 + s1 * r4) + t1 * r8;
}

}  // namespace elementary_detail

// e^x: 0 below about -745.1, +inf above about 709.8, NaN for NaN.
template <int kIsa = kBaseline>
EXLATENT_LANES Lanes exp_lanes(Lanes x) {
  using namespace elementary_detail;
  Lanes n;
  const Lanes p = exp_reduced(x, n);
  // 2^n in two factors, so that results below the smallest normal double
  // are rounded once into the subnormals rather than lost. Out of range the
  // bits are meaningless and the selections below replace them.
  const Lanes half = (n * 0.5 + kRound) - kRound;
  Lanes v = (p * power_of_two(half)) * power_of_two(n - half);
  v = where(less<kIsa>(x, -746.0), lanes_of(0.0), v);
  v = where(greater<kIsa>(x, 710.0), lanes_of(std::numeric_limits<double>::infinity()), v);
  return v;
}

// e^x for finite x <= 0: the same bits as exp_lanes down to x = -708.7 or so
// (2^n with n >= -1022: results down to about the smallest normal double),
// and 0 below, where exp_lanes gives a subnormal. For factors taken relative
// to the largest of a sum, which such a value leaves unchanged. One power of
// two instead of two, and one selection instead of two.
template <int kIsa = kBaseline>
EXLATENT_LANES Lanes exp_nonpositive_lanes(Lanes x) {
  using namespace elementary_detail;
  Lanes n;
  const Lanes p = exp_reduced(x, n);
  return where(less<kIsa>(n, -1022.0), lanes_of(0.0), p * power_of_two(n));
}

// ln x: -inf for 0, NaN below 0 or for NaN, +inf for +inf.
template <int kIsa = kBaseline>
EXLATENT_LANES Lanes log_lanes(Lanes x) {
  using namespace elementary_detail;
  const LaneBits tiny = less<kIsa>(x, 2.2250738585072014e-308);
  const Lanes y = where(tiny, x * 4503599627370496.0, x);  // subnormals times 2^52
  const LaneBits b = (LaneBits)y;
  // y = m * 2^e with m in [1, 2): the biased exponent as a double.
  const Lanes biased = (Lanes)(((b >> 52) & 0x7ff) | 0x4330000000000000ULL) - 4503599627370496.0;
  Lanes m = (Lanes)((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  Lanes e = biased - where(tiny, lanes_of(1075.0), lanes_of(1023.0));
  const LaneBits high = greater<kIsa>(m, 1.4142135623730951);
  m = where(high, m * 0.5, m);
  e = where(high, e + 1.0, e);
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716: the series to
  // s^21 leaves less than 2^-60. Its sum in u = s^2 (terms 1/3 .. 1/21) by
  // Estrin's scheme, as in exp_lanes.
  const Lanes s = (m - 1.0) / (m + 1.0);
  const Lanes s2 = s * s;
  const Lanes u2 = s2 * s2;
  const Lanes u4 = u2 * u2;
  const Lanes u8 = u4 * u4;
  const Lanes a0 = (1.0 / 3.0) + s2 * (1.0 / 5.0);
  const Lanes a1 = (1.0 / 7.0) + s2 * (1.0 / 9.0);
  const Lanes a2 = (1.0 / 11.0) + s2 * (1.0 / 13.0);
  const Lanes a3 = (1.0 / 15.0) + s2 * (1.0 / 17.0);
  const Lanes a4 = (1.0 / 19.0) + s2 * (1.0 / 21.0);
  const Lanes p = ((a0 + a1 * u2) + (a2 + a3 * u2) * u4) + a4 * u8;
  const Lanes ln_m = 2.0 * s + (2.0 * s) * (s2 * p);
  Lanes v = e * kLn2High + (ln_m + e * kLn2Low);
  v = where(equal<kIsa>(x, 0.0), lanes_of(-std::numeric_limits<double>::infinity()), v);
  v = where(equal<kIsa>(x, std::numeric_limits<double>::infinity()), x, v);
  v = where(less<kIsa>(x, 0.0) | ~is_number<kIsa>(x), lanes_of(std::numeric_limits<double>::quiet_NaN()), v);
  return v;
}

// One value through the lane formulas (lane 0), for the few places that
// need a single exp or log with the same bits as the lanes.
inline double exp_of(double x) { return exp_lanes(lanes_of(x))[0]; }
inline double log_of(double x) { return log_lanes(lanes_of(x))[0]; }

}  // namespace exlatent::factorised
