// One pass over all subjects, kLanes at a time, on one or more workers. Every
// per-subject result goes to its own slot of an output array, so the workers
// never share a value; what sums over subjects is added afterwards, in
// subject order, by the caller. A pass may also have an ordered consumer,
// which sees every block's rows in subject order on the calling thread while
// the workers go on (the table sum, the row visitor).
//
// How the blocks are shared: every thread, the calling one too, takes the
// next block nobody has taken from a counter, so a thread that loses its
// core holds up no block but the one it has. The blocks an ordered consumer
// waits for are handed over through a ring of rows that any worker may
// fill: a worker takes a free row before it takes such a block, so while the
// consumer waits for one late block the others go on into the free rows;
// with no row free they take the blocks nobody waits for (those of a table
// sum's other part), and the consumer computes a block itself when nobody
// has taken it yet. A thread that has to wait spins a little and then
// sleeps; where the threads outnumber the CPUs it sleeps at once, leaving
// the core to the thread it waits for.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "exact/block.hpp"
#include "exact/arrays.hpp"
#include "exact/lanes.hpp"
#include "exact/model.hpp"
#include "runtime/pool.hpp"

namespace exlatent::exact {

// Rows per worker in the ring that hands rows to the ordered consumer.
inline constexpr std::size_t kRowsPerWorker = 4;

// The bytes of one worker's buffers: its block (the calling thread's too)
// and its sums, without rows.
double worker_scratch_bytes(const Shape& shape);

struct PassPlan {
  // Where the rows of the pass come from.
  enum class Rows {
    Densities,  // the pattern densities of `model` (likelihood parts only)
    Posterior,  // the corrected posterior rows of `model`
    Table,      // read from `table_in`
  };
  Rows rows = Rows::Densities;
  const Model* model = nullptr;  // Densities, Posterior
  // Posterior, unconstrained correction: the likelihoods to divide by (N), or
  // nullptr for the likelihoods of `model` that this pass computes.
  const double* previous_lik = nullptr;
  const double* table_in = nullptr;  // Table: N x n_pattern

  double* table_out = nullptr;    // rows stored here, N x n_pattern
  double* lik_out = nullptr;      // N: diagonal part + delta * pattern sum of `model`
  double* log_lik_out = nullptr;  // log of it, N
  // Per-subject results, one row per subject (N x K, N x cells).
  double* diagonal_entry = nullptr;  // the row's diagonal entries
  double* mean_numerator = nullptr;
  double* mean_denominator = nullptr;
  const double* variance_mu = nullptr;  // the means of the variance numerators
  double* variance_numerator = nullptr;

  // The table sum over the rows of blocks [table_first, table_last) in
  // storage order, added to the value it holds: on one thread beside the
  // first kernel of the pass, else by the caller as the ordered consumer. Two
  // passes over the same rows may share the sum, each taking a part
  // (Passes::table_split()).
  double* table_total = nullptr;
  std::size_t table_first = 0;
  std::size_t table_last = std::numeric_limits<std::size_t>::max();

  // Called for every block in subject order: subjects first .. first+valid-1
  // are lanes 0 .. valid-1 of the block's rows, pattern m of lane l at
  // row[m * kLanes + l].
  using Consumer = std::function<void(std::size_t first, std::size_t valid, const double* row)>;
  Consumer consume;
};

// A consumer for PassPlan::consume that hands `visit` every row of the pass
// as one contiguous span, in subject order; `row` is its buffer.
PassPlan::Consumer row_by_row(std::size_t n_pattern, const RowVisitor& visit,
                              std::vector<double>& row);

class Passes {
 public:
  // `threads` computing threads: the calling one and threads - 1 workers.
  // `cpus`: the CPUs the fit may use, 0 where unknown (taken as enough);
  // with fewer than `threads` a thread that waits sleeps at once.
  Passes(const Shape& shape, const double* x, bool constrained, unsigned threads,
         unsigned cpus = 0);
  ~Passes();

  void run(const PassPlan& plan);

  std::size_t blocks() const { return n_blocks_; }
  // Where a table sum shared by two passes over the same rows passes from
  // the first to the second: on one thread the first takes it all, beside
  // its kernel; on several the caller, which adds it alone, takes half in
  // each, so that neither pass waits for all of it.
  std::size_t table_split() const { return threads_ ? n_blocks_ / 2 : n_blocks_; }

 private:
  struct Worker;
  struct Ring;
  // Every block in subject order on the calling thread.
  void run_on_caller(const PassPlan& plan);
  // The blocks shared between the calling thread and the workers.
  void run_on_workers(const PassPlan& plan);
  // The subjects in `block`: kLanes, or fewer in the last block.
  std::size_t subjects_in(std::size_t block) const;
  void work(const PassPlan& plan, Worker& w, std::size_t block, Lanes* row, TableChain* chain);

  Shape shape_;
  const double* x_;
  bool constrained_;
  std::size_t n_blocks_;
  // workers_[0] is the calling thread's, workers_[w + 1] worker thread w's.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Ring> ring_;        // the rows handed to the ordered consumer
  bool others_first_ = false;         // workers take the blocks nobody waits for first
  std::unique_ptr<runtime::Pool> threads_;  // none on one thread
};

}  // namespace exlatent::exact
