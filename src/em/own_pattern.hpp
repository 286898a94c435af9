// A pattern array owned by one call: on the stack for the usual dimension
// counts, on the heap beyond them.
#pragma once

#include <array>
#include <memory>

namespace exlatent {

class OwnPattern {
 public:
  explicit OwnPattern(int n_dim) {
    if (n_dim > static_cast<int>(inline_.size())) heap_ = std::make_unique<int[]>(n_dim);
  }
  int* data() { return heap_ ? heap_.get() : inline_.data(); }

 private:
  std::array<int, 64> inline_{};
  std::unique_ptr<int[]> heap_;
};

}  // namespace exlatent
