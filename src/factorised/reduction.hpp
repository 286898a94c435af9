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
#include <span>
#include <utility>
#include <vector>

#include "exlatent/reduction.hpp"

namespace exlatent::factorised {

// Fixed: the tree, and with it every sum, must not depend on the thread count
// (nor on the processes that share a fit).
inline constexpr std::size_t kSubjectsPerBlock = exlatent::subjects_per_block;

inline std::size_t block_count(std::size_t n_subj) {
  return (n_subj + kSubjectsPerBlock - 1) / kSubjectsPerBlock;
}

// The tree's additions in their order: visit(left, mid, end) for the node
// [left, end), formed by adding the row of its right half (at mid) into that
// of its left half (at left).
template <class Visit>
void for_each_node(std::size_t n_blocks, Visit&& visit) {
  for (std::size_t stride = 1; stride < n_blocks; stride *= 2)
    for (std::size_t left = 0; left + stride < n_blocks; left += 2 * stride)
      visit(left, left + stride, left + 2 * stride < n_blocks ? left + 2 * stride : n_blocks);
}

// The rows a range [first, last) of blocks hands on once it has formed the
// nodes inside it: the first block of every node inside it whose parent
// crosses its edge (O(log blocks) of them), in the tree's order; the root
// alone when the range is the whole tree.
std::vector<std::size_t> handed_rows(std::size_t n_blocks, std::size_t first, std::size_t last);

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

// The tree of a fit shared among processes (exlatent::Reduction), from one
// process's side: it holds the rows of its own blocks [first, first + count)
// of the whole table's tree, forms the nodes inside its range, and sends the
// rows those leave to be combined; every process then forms the nodes across
// the ranges' edges from everyone's rows, in the tree's order, and has the
// root with the bits of BlockSums::reduce over the whole table. The ranges
// are gathered once, as the tree is made; they must be consecutive, each of
// at least one block, and cover the table (std::invalid_argument otherwise,
// on every process alike).
class SharedTree {
 public:
  SharedTree(exlatent::Reduction& reduction, std::size_t n_subj);

  std::size_t first_block() const { return first_block_; }
  std::size_t first_subject() const { return first_block_ * kSubjectsPerBlock; }

  // Combines `local` (this process's rows, block first_block() at row 0)
  // with every process's; leaves the root in local.row(0). `first_bad` is a
  // subject of the whole table or kNone, and becomes the least of every
  // process's.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void reduce(BlockSums& local, std::size_t& first_bad);

  // What one pass sends, in doubles, for rows of `width` sums.
  std::size_t message_size(std::size_t width) const { return 1 + handed_.size() * width; }

 private:
  exlatent::Reduction& reduction_;
  std::size_t first_block_ = 0;
  // The additions inside this range, as (into, from) rows of `local`.
  std::vector<std::pair<std::size_t, std::size_t>> within_;
  std::vector<std::size_t> handed_;  // this range's rows to send, as rows of `local`
  // Where each process's message starts among the gathered ones (and the end).
  std::vector<std::size_t> message_rows_;
  // The additions across ranges' edges, as (into, from) slots of the gathered
  // rows taken in order; the root ends in slot root_.
  std::vector<std::pair<std::size_t, std::size_t>> across_;
  std::size_t root_ = 0;
  std::vector<double> sent_, slots_;
};

}  // namespace exlatent::factorised
