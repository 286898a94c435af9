// Several subjects side by side: one double per subject in each lane of a
// vector. Every operation acts on each lane alone, in the same order and with
// the same rounding as the scalar code, so a lane holds exactly the value the
// building blocks compute for its subject.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace exlatent::exact {

inline constexpr std::size_t kLanes = 4;

// Only the alignment of a double is assumed, so that code built for one
// instruction set can hand lanes to code built for another; LaneArray
// aligns the buffers to cache lines all the same.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double)), aligned(8)));

// Lanes cross no call boundary: code built for AVX2 returns them in a
// register, baseline code through memory, so a call between the two (which
// an unoptimised build makes) would write past the caller's frame. Every
// function that takes or returns Lanes by value is therefore inlined always.
#define EXLATENT_LANES_INLINE [[gnu::always_inline]] inline

// +0.0 in every lane: the start of every nested sum (0.0 + -0.0 is +0.0).
EXLATENT_LANES_INLINE Lanes zero_lanes() { return Lanes{}; }

// A buffer of lanes aligned to 64 bytes. (Standard containers of Lanes
// would drop its attributes as a template argument.)
class LaneArray {
 public:
  LaneArray() = default;
  explicit LaneArray(std::size_t n) { resize(n); }
  LaneArray(LaneArray&& o) noexcept
      : storage_(std::exchange(o.storage_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  LaneArray& operator=(LaneArray&& o) noexcept {
    std::swap(storage_, o.storage_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~LaneArray() { release(); }

  // Takes room for n lanes; the contents are not kept.
  void resize(std::size_t n) {
    release();
    storage_ =
        static_cast<double*>(::operator new (n* kLanes * sizeof(double) + 1, std::align_val_t{64}));
    size_ = n;
  }
  std::size_t size() const { return size_; }
  Lanes* data() { return reinterpret_cast<Lanes*>(storage_); }
  const Lanes* data() const { return reinterpret_cast<const Lanes*>(storage_); }
  Lanes& operator[](std::size_t i) { return data()[i]; }
  const Lanes& operator[](std::size_t i) const { return data()[i]; }

 private:
  void release() {
    if (storage_ != nullptr) ::operator delete (storage_, std::align_val_t{64});
    storage_ = nullptr;
    size_ = 0;
  }
  double* storage_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace exlatent::exact
