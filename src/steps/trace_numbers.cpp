#include "steps/trace_numbers.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace exlatent::steps {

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

constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

int decimal_digits(std::uint64_t x) {
  x |= 1;  // 0 has one digit; no power of 10 is odd, so no count changes
  // floor(bit width * log10(2)) is the count or one above it.
  const int guess = (64 - std::countl_zero(x)) * 1233 >> 12;
  return guess + 1 - (x < kPowersOf10[guess] ? 1 : 0);
}

// Written from its last digit back, straight into place.
char* write_unsigned(char* out, std::uint64_t x) {
  char* const end = out + decimal_digits(x);
  char* p = end;
  while (x >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (x % 100)], 2);
    x /= 100;
  }
  if (x >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * x], 2);
  } else {
    p[-1] = static_cast<char>('0' + x);
  }
  return end;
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
  // v = m / 2^s. Below 2^-74 (s > 74) v * 10^6 is under 2^53 * 10^6 / 2^75,
  // less than a half, and rounds to 0. Otherwise the integer part is m >> s
  // and the part below the point, exactly, the 128-bit fixed-point fraction
  // m << (128 - s); its product with 10^6 has the millionths above bit 128
  // and, below, the remainder that decides the rounding.
  const int s = -e;
  std::uint64_t integer = 0;
  std::uint64_t millionths = 0;
  if (s <= 74) {
    integer = static_cast<std::uint64_t>(static_cast<u128>(m) >> s);
    const u128 below_point = static_cast<u128>(m) << (128 - s);
    const u128 low = static_cast<u128>(static_cast<std::uint64_t>(below_point)) * 1000000u;
    const u128 high = static_cast<u128>(static_cast<std::uint64_t>(below_point >> 64)) * 1000000u;
    const u128 middle = static_cast<u128>(static_cast<std::uint64_t>(high)) + (low >> 64);
    millionths = static_cast<std::uint64_t>(high >> 64) + static_cast<std::uint64_t>(middle >> 64);
    // The remainder against a half (2^127), as its upper and lower words.
    const auto remainder_high = static_cast<std::uint64_t>(middle);
    const bool below_point_rest = static_cast<std::uint64_t>(low) != 0;
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    // Ties go to an even last digit; integer * 10^6 is even, so the parity of
    // the millionths is that of the whole rounded value.
    const bool above_half = remainder_high > kHalf || (remainder_high == kHalf && below_point_rest);
    const bool tie = remainder_high == kHalf && !below_point_rest;
    if (above_half || (tie && (millionths & 1u) != 0)) ++millionths;
    if (millionths == 1000000) {
      ++integer;
      millionths = 0;
    }
  }
  out = write_unsigned(out, integer);
  *out++ = '.';
  return write_six(out, static_cast<std::uint32_t>(millionths));
}

char* write_decimal(char* out, int v) {
  if (v < 0) *out++ = '-';
  // Unsigned negation keeps -2^31, whose magnitude no int holds.
  const auto as_unsigned = static_cast<std::uint64_t>(v);
  return write_unsigned(out, v < 0 ? 0 - as_unsigned : as_unsigned);
}

}  // namespace exlatent::steps
