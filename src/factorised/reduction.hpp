// How sums over subjects are formed, so that they do not depend on how the
// work is shared out.
//
// Subjects are taken in fixed blocks of kSubjectsPerBlock (the last may be
// shorter); a block's sums are added subject by subject in subject order into
// that block's own row of partial sums. The rows are then combined by one
// fixed binary tree over the block indices: at stride 1, 2, 4, ... the row of
// block i (i a multiple of twice the stride) takes row i + stride added to it,
// if there is one. Every node of the tree covers an aligned run of blocks
// [m 2^l, (m + 1) 2^l), clipped at the number of blocks, so its shape depends
// only on that number. Whatever threads (or machines, each with a contiguous
// range of blocks) work out the rows, the result has the same bits; a range
// can combine the nodes that lie wholly inside it by itself, and only the
// O(log blocks) nodes that cross its edges need rows from outside.
#pragma once

#include <cstddef>
#include <vector>

namespace exlatent::factorised {

// Fixed: the tree, and with it every sum, must not depend on the thread count.
inline constexpr std::size_t kSubjectsPerBlock = 128;

inline std::size_t block_count(std::size_t n_subj) {
  return (n_subj + kSubjectsPerBlock - 1) / kSubjectsPerBlock;
}

// One row of `width` partial sums per block.
class BlockSums {
 public:
  BlockSums(std::size_t n_blocks, std::size_t width)
      : n_blocks_(n_blocks), width_(width), rows_(n_blocks * width) {}

  std::size_t blocks() const { return n_blocks_; }
  std::size_t width() const { return width_; }
  double* row(std::size_t block) { return rows_.data() + block * width_; }
  const double* row(std::size_t block) const { return rows_.data() + block * width_; }

  // Combines all rows by the tree; the total is left in row 0 (the other rows
  // are overwritten by inner nodes of the tree).
  void reduce() { combine(0, n_blocks_, false); }

  // The same tree split among contiguous ranges of blocks. reduce_within(a,
  // b) forms every node that lies wholly inside [a, b) (each at the row of its
  // first block); then, with the rows of those nodes gathered into one table
  // (rows_from_range(a, b) says which), reduce_across(starts) forms the nodes
  // that cross the ranges' edges. Row 0 then holds the same bits as reduce().
  void reduce_within(std::size_t first, std::size_t last) { combine(first, last, false); }
  void reduce_across(const std::vector<std::size_t>& range_starts);
  // The rows a range [first, last) must hand on after reduce_within: the
  // first block of every node inside it whose parent crosses its edge
  // (O(log blocks) of them).
  std::vector<std::size_t> rows_from_range(std::size_t first, std::size_t last) const;

 private:
  // Runs the tree's additions, those of nodes inside [first, last) only, or
  // (across) only those of nodes that do not lie inside one range.
  void combine(std::size_t first, std::size_t last, bool across,
               const std::vector<std::size_t>* range_starts = nullptr);

  std::size_t n_blocks_, width_;
  std::vector<double> rows_;
};

}  // namespace exlatent::factorised
