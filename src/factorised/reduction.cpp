#include "factorised/reduction.hpp"

namespace exlatent::factorised {

void BlockSums::reduce() {
  for (std::size_t stride = 1; stride < n_blocks_; stride *= 2) {
    for (std::size_t left = 0; left + stride < n_blocks_; left += 2 * stride) {
      double* a = row(left);
      const double* b = row(left + stride);
      for (std::size_t i = 0; i < width_; ++i) a[i] = a[i] + b[i];
    }
  }
}

}  // namespace exlatent::factorised
