// A host array with guard elements on both sides, to prove that a call writes
// nothing outside the positions it documents.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace exlatent_test {

template <class T>
constexpr T guard_value() {
  if constexpr (std::is_floating_point_v<T>) return T(-7.25e77);
  else return T(-123456789);
}

template <class T>
class Guarded {
 public:
  static constexpr std::size_t kGuard = 8;

  explicit Guarded(std::size_t n, T fill = T{}) : store_(n + 2 * kGuard, guard_value<T>()), n_(n) {
    for (std::size_t i = 0; i < n; ++i) store_[kGuard + i] = fill;
  }
  Guarded(std::initializer_list<T> values) : Guarded(values.size()) {
    std::size_t i = 0;
    for (T v : values) store_[kGuard + i++] = v;
  }
  template <class U>
  explicit Guarded(const std::vector<U>& values) : Guarded(values.size()) {
    for (std::size_t i = 0; i < values.size(); ++i) store_[kGuard + i] = values[i];
  }

  T* data() { return store_.data() + kGuard; }
  const T* data() const { return store_.data() + kGuard; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return n_; }
  std::vector<T> values() const { return {data(), data() + n_}; }

  // True while every guard element still holds its bit pattern.
  bool guards_intact() const {
    const T g = guard_value<T>();
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (std::memcmp(&store_[i], &g, sizeof g) != 0) return false;
      if (std::memcmp(&store_[kGuard + n_ + i], &g, sizeof g) != 0) return false;
    }
    return true;
  }

 private:
  std::vector<T> store_;
  std::size_t n_;
};

// Bit pattern of a double, for comparisons that must hold to the last bit
// (and that treat NaN as equal to itself only if the payloads agree).
inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(bits_of(d));
  return out;
}

// Memory whose every double is a signalling-free NaN with a recognisable
// payload: any value computed from it is NaN, so a result that is not NaN
// proves the memory was not read.
inline double poison() {
  const std::uint64_t b = 0x7ff8dead0000beefULL;
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

}  // namespace exlatent_test
