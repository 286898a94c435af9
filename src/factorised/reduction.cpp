#include "factorised/reduction.hpp"

#include <algorithm>

namespace exlatent::factorised {

namespace {

// The range (by its start) that holds block b.
std::size_t range_of(const std::vector<std::size_t>& starts, std::size_t b) {
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), b) - starts.begin()) - 1;
}

}  // namespace

void BlockSums::combine(std::size_t first, std::size_t last, bool across,
                        const std::vector<std::size_t>* starts) {
  for (std::size_t stride = 1; stride < n_blocks_; stride *= 2) {
    for (std::size_t left = 0; left + stride < n_blocks_; left += 2 * stride) {
      // The node [left, end) is formed from its halves at left and left + stride.
      const std::size_t end = std::min(n_blocks_, left + 2 * stride);
      if (across) {
        if (range_of(*starts, left) == range_of(*starts, end - 1)) continue;  // formed within its range
      } else if (left < first || end > last) {
        continue;
      }
      double* a = row(left);
      const double* b = row(left + stride);
      for (std::size_t i = 0; i < width_; ++i) a[i] = a[i] + b[i];
    }
  }
}

void BlockSums::reduce_across(const std::vector<std::size_t>& range_starts) {
  combine(0, n_blocks_, true, &range_starts);
}

std::vector<std::size_t> BlockSums::rows_from_range(std::size_t first, std::size_t last) const {
  if (first == 0 && last == n_blocks_) return {0};  // one range: the root
  // The children that crossing nodes read, where they lie inside the range.
  std::vector<std::size_t> out;
  for (std::size_t stride = 1; stride < n_blocks_; stride *= 2)
    for (std::size_t left = 0; left + stride < n_blocks_; left += 2 * stride) {
      const std::size_t mid = left + stride, end = std::min(n_blocks_, left + 2 * stride);
      const bool inside = left >= first && end <= last;
      const bool crossing = !inside && left < last && end > first;
      if (!crossing) continue;
      if (left >= first && mid <= last) out.push_back(left);
      if (mid >= first && end <= last) out.push_back(mid);
    }
  return out;
}

}  // namespace exlatent::factorised
