/*
 * Sums the rows of per-block partial sums over the nodes of one tree spanning the whole table's
 * blocks, so the rounding is the same however the blocks are split among processes. SharedTree's
 * constructor gathers the ranges and plans the work: the nodes inside this process's range, the
 * rows to hand over, and the nodes that cross ranges. Each reduce then follows that plan with a
 * single gather and leaves the root in every process's row 0.
 */
#include "factorised/reduction.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace exlatent::factorised {

namespace {

// The range (by its start) that holds block b.
std::size_t range_of(const std::vector<std::size_t>& starts, std::size_t b) {
  // With starts {0, 3}, block 2 gives range 0 and block 3 gives range 1. The starts must ascend
  // and b must not lie before the first, or the subtraction wraps.
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), b) - starts.begin()) - 1;
}

}  // namespace

void BlockSums::combine(std::size_t first, std::size_t last, bool across,
                        const std::vector<std::size_t>* starts) {
  // A node adds its right child's row into its left child's, so both children must be finished
  // before their parent is visited.
  for_each_node(n_blocks_, [&](std::size_t left, std::size_t mid, std::size_t end) {
    if (across) {
      if (range_of(*starts, left) == range_of(*starts, end - 1)) return;  // formed within its range
    } else if (left < first || end > last) {
      return;
    }
    double* a = row(left);
    const double* b = row(mid);
    for (std::size_t i = 0; i < width_; ++i) a[i] = a[i] + b[i];
  });
}

// Needs the rows that rows_from_range names for every range to be in place.
void BlockSums::reduce_across(const std::vector<std::size_t>& range_starts) {
  combine(0, n_blocks_, true, &range_starts);
}

std::vector<std::size_t> BlockSums::rows_from_range(std::size_t first, std::size_t last) const {
  if (first == 0 && last == n_blocks_) return {0};  // one range: the root
  // The children that crossing nodes read, where they lie inside the range.
  return handed_rows(n_blocks_, first, last);
}

std::vector<std::size_t> handed_rows(std::size_t n_blocks, std::size_t first, std::size_t last) {
  // No node crosses a range that holds every block, so the loop would find nothing to hand over.
  if (first == 0 && last == n_blocks) return {0};
  std::vector<std::size_t> out;
  for_each_node(n_blocks, [&](std::size_t left, std::size_t mid, std::size_t end) {
    const bool inside = left >= first && end <= last;
    const bool crossing = !inside && left < last && end > first;
    if (!crossing) return;
    // For nodes (0,1,2), (2,3,4), (0,2,4), written left, mid, end, and the range [0, 3), rows 2
    // and 0 are handed over; the range [3, 4) hands over row 3.
    if (left >= first && mid <= last) out.push_back(left);
    if (mid >= first && end <= last) out.push_back(mid);
  });
  return out;
}

SharedTree::SharedTree(exlatent::Reduction& reduction, std::size_t n_subj) : reduction_(reduction) {
  const std::size_t first_subject = reduction.first_subject(), total = reduction.total_subjects();
  const std::size_t n_blocks = block_count(total);
  // Every process checks what every process holds, so that all refuse alike.
  const double mine[2] = {static_cast<double>(first_subject), static_cast<double>(n_subj)};
  const std::vector<double> ranges = reduction.all_gather(mine);
  if (ranges.size() % 2 != 0 || ranges.empty()) throw std::invalid_argument("a shared fit: ranges not gathered");
  const std::size_t n_ranges = ranges.size() / 2;
  std::vector<std::size_t> starts, ends;
  std::size_t next = 0;
  for (std::size_t r = 0; r < n_ranges; ++r) {
    const auto from = static_cast<std::size_t>(ranges[2 * r]), count = static_cast<std::size_t>(ranges[2 * r + 1]);
    const std::string which = "a shared fit: process " + std::to_string(r) + " ";
    if (from != next)
      throw std::invalid_argument(which + "starts at subject " + std::to_string(from + 1) + ", not " +
                                  std::to_string(next + 1));
    if (count == 0) throw std::invalid_argument(which + "holds no subjects");
    // Only the last range may end in a part-filled block: a block split between two processes
    // would have two partial rows and no single leaf in the tree.
    if (r + 1 < n_ranges && count % kSubjectsPerBlock != 0)
      throw std::invalid_argument(which + "holds " + std::to_string(count) + " subjects, not whole blocks of " +
                                  std::to_string(kSubjectsPerBlock));
    next = from + count;
    starts.push_back(from / kSubjectsPerBlock);
    ends.push_back(block_count(next));
  }
  if (next != total)
    throw std::invalid_argument("a shared fit: the processes hold " + std::to_string(next) + " subjects, not " +
                                std::to_string(total));
  first_block_ = first_subject / kSubjectsPerBlock;
  const std::size_t last_block = block_count(first_subject + n_subj);
  for_each_node(n_blocks, [&](std::size_t left, std::size_t mid, std::size_t end) {
    // Stored relative to this process's first block, because its local rows count from 0.
    if (left >= first_block_ && end <= last_block) within_.emplace_back(left - first_block_, mid - first_block_);
  });
  for (std::size_t b : handed_rows(n_blocks, first_block_, last_block)) handed_.push_back(b - first_block_);
  // Every range's handed rows, in message order, and the slot of each block.
  std::map<std::size_t, std::size_t> slot;
  message_rows_.push_back(0);
  for (std::size_t r = 0; r < n_ranges; ++r) {
    // Slots number the handed rows in the order the gathered messages arrive. Ranges handing over
    // {2, 0} and {3} give slots 0, 1 and 2, and message_rows_ {0, 2, 3}.
    for (std::size_t b : handed_rows(n_blocks, starts[r], ends[r])) slot.emplace(b, slot.size());
    message_rows_.push_back(slot.size());
  }
  for_each_node(n_blocks, [&](std::size_t left, std::size_t mid, std::size_t end) {
    if (range_of(starts, left) == range_of(starts, end - 1)) return;
    across_.emplace_back(slot.at(left), slot.at(mid));
  });
  root_ = slot.at(0);
}

void SharedTree::reduce(BlockSums& local, std::size_t& first_bad) {
  const std::size_t width = local.width();
  for (const auto& [into, from] : within_) {
    double* a = local.row(into);
    const double* b = local.row(from);
    for (std::size_t i = 0; i < width; ++i) a[i] = a[i] + b[i];
  }
  // The message starts with the first bad subject, counted in the whole table, or -1 for none; the
  // handed rows follow.
  sent_.assign(1, first_bad == kNone ? -1.0 : static_cast<double>(first_bad));
  for (std::size_t b : handed_) sent_.insert(sent_.end(), local.row(b), local.row(b) + width);
  const std::vector<double> got = reduction_.all_gather(sent_);
  const std::size_t n_ranges = message_rows_.size() - 1;
  // One flag per process plus all handed rows: 2 processes, 3 rows and width 5 make 17 values.
  if (got.size() != n_ranges + message_rows_.back() * width)
    throw std::invalid_argument("a shared fit: the processes sent " + std::to_string(got.size()) +
                                " values, not " + std::to_string(n_ranges + message_rows_.back() * width));
  slots_.resize(message_rows_.back() * width);
  std::size_t at = 0;
  for (std::size_t r = 0; r < n_ranges; ++r) {
    const double bad = got[at++];
    if (bad >= 0) first_bad = std::min(first_bad, static_cast<std::size_t>(bad));
    const std::size_t n = (message_rows_[r + 1] - message_rows_[r]) * width;
    std::copy(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + n),
              slots_.begin() + static_cast<std::ptrdiff_t>(message_rows_[r] * width));
    at += n;
  }
  // Every process repeats the same additions in the same order, so all reach the same bits without
  // a second exchange.
  for (const auto& [into, from] : across_) {
    double* a = slots_.data() + into * width;
    const double* b = slots_.data() + from * width;
    for (std::size_t i = 0; i < width; ++i) a[i] = a[i] + b[i];
  }
  // Overwrites local row 0 even where this process does not hold the table's first block.
  std::copy(slots_.begin() + static_cast<std::ptrdiff_t>(root_ * width),
            slots_.begin() + static_cast<std::ptrdiff_t>((root_ + 1) * width), local.row(0));
}

}  // namespace exlatent::factorised
