// Turns the fuzzer's bytes into the arguments of a call. Every draw consumes
// a fixed number of bytes and reads zeros once the input is used up, so a
// short input is still a complete (small) case and a byte of the input always
// steers the same draw.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace exlatent::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // An integer in lo..hi, both included.
  int integer(int lo, int hi) {
    const std::uint32_t span = static_cast<std::uint32_t>(hi - lo) + 1;
    const std::uint32_t raw = static_cast<std::uint32_t>(byte()) << 8 | byte();
    return lo + static_cast<int>(raw % span);
  }

  bool flag() { return (byte() & 1) != 0; }

  // Any double: mostly moderate values that make a fit meaningful, and now
  // and then one of the values that break arithmetic.
  double real() {
    const std::uint8_t kind = byte();
    if (kind < 160) return static_cast<std::int16_t>(word16()) / 1024.0;  // in [-32, 32)
    if (kind < 200) return std::ldexp(static_cast<std::int16_t>(word16()) / 32768.0,
                                      static_cast<int>(byte() % 64) - 32);
    if (kind < 232) return special(byte());
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // A finite double: real() with every non-finite value replaced by 0.
  double finite_real() {
    const double v = real();
    return std::isfinite(v) ? v : 0.0;
  }

  // A value that is a meaningful variance most of the time.
  double variance() {
    const std::uint8_t kind = byte();
    if (kind < 224) return (1 + byte()) / 32.0;  // in (0, 8]
    return real();
  }

 private:
  std::uint16_t word16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

  static double special(std::uint8_t which) {
    constexpr std::array<double, 10> values = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        1e-300,
    };
    return values[which % values.size()];
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace exlatent::fuzz
