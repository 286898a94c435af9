#include "common/fixed6.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace exlatent {

namespace {

using u128 = unsigned __int128;

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* put_pair(char* out, unsigned two_digits) {
  std::memcpy(out, &kDigitPairs[2 * two_digits], 2);
  return out + 2;
}

char* write_unsigned(char* out, std::uint64_t x) {
  char text[20];
  char* p = text + sizeof text;
  while (x >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (x % 100)], 2);
    x /= 100;
  }
  if (x >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * x], 2);
  } else {
    *--p = static_cast<char>('0' + x);
  }
  const auto n = static_cast<std::size_t>(text + sizeof text - p);
  std::memcpy(out, p, n);
  return out + n;
}

// Exactly six digits, leading zeros kept: the fraction in millionths.
char* write_six(char* out, std::uint32_t millionths) {
  out = put_pair(out, millionths / 10000);
  out = put_pair(out, millionths / 100 % 100);
  return put_pair(out, millionths % 100);
}

// Exactly nine digits, leading zeros kept.
char* write_nine(char* out, std::uint32_t x) {
  *out++ = static_cast<char>('0' + x / 100000000);
  out = put_pair(out, x / 1000000 % 100);
  out = put_pair(out, x / 10000 % 100);
  out = put_pair(out, x / 100 % 100);
  return put_pair(out, x % 100);
}

// The integer m * 2^e for 2^64 <= m * 2^e < 2^1024: base-2^32 digits divided
// down by 10^9, nine decimal digits at a time.
char* write_big_integer(char* out, std::uint64_t m, int e) {
  constexpr std::uint32_t kBillion = 1000000000;
  std::uint32_t limbs[34] = {};
  const int word = e / 32;
  const u128 shifted = static_cast<u128>(m) << (e % 32);  // below 2^85: three limbs
  limbs[word] = static_cast<std::uint32_t>(shifted);
  limbs[word + 1] = static_cast<std::uint32_t>(shifted >> 32);
  limbs[word + 2] = static_cast<std::uint32_t>(shifted >> 64);
  int used = word + 3;
  std::uint32_t chunks[40];  // 309 digits at most
  int n_chunks = 0;
  while (used > 0 && limbs[used - 1] == 0) --used;
  while (used > 0) {
    std::uint64_t remainder = 0;
    for (int i = used - 1; i >= 0; --i) {
      const std::uint64_t current = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / kBillion);
      remainder = current % kBillion;
    }
    chunks[n_chunks++] = static_cast<std::uint32_t>(remainder);
    while (used > 0 && limbs[used - 1] == 0) --used;
  }
  out = write_unsigned(out, chunks[n_chunks - 1]);
  for (int i = n_chunks - 2; i >= 0; --i) out = write_nine(out, chunks[i]);
  return out;
}

}  // namespace

char* write_fixed6(char* out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (bits >> 63) *out++ = '-';  // printf keeps the sign of -0.0 and of -1e-9
  const int biased = static_cast<int>(bits >> 52) & 0x7ff;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) {
    std::memcpy(out, fraction != 0 ? "nan" : "inf", 3);
    return out + 3;
  }
  // v = m * 2^e exactly, m below 2^53.
  const std::uint64_t m = biased != 0 ? fraction | (std::uint64_t{1} << 52) : fraction;
  const int e = biased != 0 ? biased - 1075 : -1074;
  if (e >= 0) {  // an integer
    out = e <= 11 ? write_unsigned(out, m << e) : write_big_integer(out, m, e);
    std::memcpy(out, ".000000", 7);
    return out + 7;
  }
  // v * 10^6 = m * 10^6 / 2^s. Below 2^-74 that is under 2^73 / 2^75, which
  // rounds to 0; above it the 73-bit product and a shift of at most 74 fit in
  // 128 bits, and the bits shifted out decide the rounding.
  const int s = -e;
  std::uint64_t integer = 0;
  std::uint32_t millionths = 0;
  if (s <= 74) {
    integer = s < 64 ? m >> s : 0;
    const std::uint64_t below_point = s < 64 ? m & ((std::uint64_t{1} << s) - 1) : m;
    const u128 scaled = static_cast<u128>(below_point) * 1000000u;
    const u128 quotient = scaled >> s;
    const u128 remainder = scaled - (quotient << s);
    const u128 half = static_cast<u128>(1) << (s - 1);
    millionths = static_cast<std::uint32_t>(quotient);
    // Ties go to an even last digit; integer * 10^6 is even, so the parity of
    // the millionths is that of the whole rounded value.
    if (remainder > half || (remainder == half && (millionths & 1u) != 0)) ++millionths;
    if (millionths == 1000000) {
      ++integer;
      millionths = 0;
    }
  }
  out = write_unsigned(out, integer);
  *out++ = '.';
  return write_six(out, millionths);
}

char* write_decimal(char* out, int v) {
  if (v < 0) *out++ = '-';
  // Unsigned negation keeps -2^31, whose magnitude no int holds.
  const auto as_unsigned = static_cast<std::uint64_t>(v);
  return write_unsigned(out, v < 0 ? 0 - as_unsigned : as_unsigned);
}

}  // namespace exlatent
