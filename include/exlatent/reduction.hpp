// A fit shared among several processes: each holds a contiguous range of the
// subjects, computes its own blocks' partial sums, and combines them with the
// others' through a Reduction that the host supplies (MPI, or anything that
// can gather a few kilobytes from every process). The combination follows
// the same fixed tree over blocks of subjects_per_block subjects as a fit in
// one process, so a shared fit has the bits of the whole table's fit in one
// process, whatever the number of processes and of their threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace exlatent {

// The subjects of one block of partial sums: blocks are fixed ranges of the
// whole table's subject index, [b * subjects_per_block, (b + 1) *
// subjects_per_block), whatever holds them.
inline constexpr std::size_t subjects_per_block = 128;

// One process's view of the processes that share a fit. Every process calls
// all_gather at the same points of the fit, in the same order (a fit calls it
// once as it sets out and once per likelihood pass); a failure there should
// throw, which ends the fit. Parts are small: per pass O(log blocks) rows of
// 3 J K + 2 K + 2 doubles.
class Reduction {
 public:
  virtual ~Reduction() = default;
  // This process's first subject in the whole table, a multiple of
  // subjects_per_block; its own subjects follow without a gap, and the
  // processes hold consecutive ranges in their order.
  virtual std::size_t first_subject() const = 0;
  // The subjects of the whole table, every process's together.
  virtual std::size_t total_subjects() const = 0;
  // Every process's `part`, concatenated in process order: the same values
  // on every process. Parts may differ in length between processes.
  virtual std::vector<double> all_gather(std::span<const double> part) = 0;
};

}  // namespace exlatent
