// The per-subject work of every pass, done for kLanes subjects at once.
// A Block holds one worker's buffers; its rows are kLanes posterior rows (or
// density rows) stored pattern-major: row[m] holds pattern m of every lane.
#pragma once

#include <cstddef>
#include <vector>

#include "exact/arrays.hpp"
#include "exact/lanes.hpp"
#include "exact/model.hpp"

namespace exlatent::exact {

// What a block computes, beside the observations it loads.
struct LanesPair {
  Lanes diagonal;     // the diagonal part
  Lanes pattern_sum;  // the pattern sum
};

// The table sum over one block's rows in storage order (lane 0's row,
// then lane 1's, ...), carried from block to block. Its additions depend on
// one another, so a kernel takes a few of them now and then between its own
// independent work, where they cost no time of their own.
struct TableChain {
  const double* row = nullptr;  // the block's rows, pattern m of lane l at row[m * kLanes + l]
  std::size_t n = 0;            // row length
  std::size_t valid = 0;        // lanes that hold subjects; 0: nothing to add
  std::size_t lane = 0, m = 0;  // the next entry
  double total = 0.0;

  [[gnu::always_inline]] void step() {
    if (lane < valid) {
      total = total + row[m * kLanes + lane];
      if (++m == n) {
        m = 0;
        ++lane;
      }
    }
  }
  void finish() {
    while (lane < valid) step();
  }
};

// Rows between the lane layout and the table layout: subject_row[l] is the
// table row of lane l (load_rows reads all kLanes of them; store_rows writes
// the first `valid`).
void store_rows(const Lanes* row, std::size_t n, double* const subject_row[kLanes],
                std::size_t valid);
void load_rows(const double* const subject_row[kLanes], std::size_t n, Lanes* row);

// The buffers of one worker. Rows are handed out separately (see RowRing) so
// that a consumer can read a finished row while the worker makes the next.
class Block {
 public:
  explicit Block(const Shape& shape);
  // The lanes of kLanes doubles that the constructor takes.
  static std::size_t scratch_lanes(const Shape& shape);

  // Observations of subjects first .. first + kLanes - 1; lanes past the last
  // subject repeat it (their results are never used).
  void load_observations(const double* x, std::size_t first);

  // row := the pattern densities of every pattern; returns the diagonal part and the pattern sum.
  LanesPair densities(const Model& model, Lanes* row);

  // row (densities, from densities()) := the posterior, diagonally
  // corrected: by pi_diag[k] / delta (constrained) or as
  // density * pi_diag[k] / previous_lik (unconstrained).
  void posterior(const Model& model, const LanesPair& parts, bool constrained,
                 const Lanes& previous_lik, Lanes* row);

  // Each subject's mean numerator and mean denominator of every cell, from
  // its corrected row: numerator[c][lane], denominator[c][lane].
  // takes the additions of `chain` on the way and finishes it.
  void mean_sums(const Lanes* row, Lanes* numerator, Lanes* denominator, TableChain& chain);
  // Each subject's variance numerator of every cell, with the means `mu`;
  // takes the additions of `chain` on the way and finishes it.
  void variance_sums(const Lanes* row, const double* mu, Lanes* numerator, TableChain& chain);

  std::size_t n_pattern() const { return n_pattern_; }

 private:
  std::size_t n_class_, n_dim_, n_pattern_, n_subj_;
  LaneArray observation_;       // J
  LaneArray exponential_;       // J x K
  LaneArray diagonal_density_;  // K
  LaneArray groups_;            // reduction scratch, n_pattern / K
  LaneArray held_;              // reduction scratch, n_pattern / K
  LaneArray levels_;            // the row reduced to each level, n_pattern / (K - 1)
};

}  // namespace exlatent::exact
