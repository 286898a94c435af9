// One pass over all subjects, kLanes at a time, on one or more workers. Every
// per-subject result goes to its own slot of an output array, so the workers
// never share a value; what sums over subjects is added afterwards, in
// subject order, by the caller. A pass may also have an ordered consumer,
// which sees every block's rows in subject order on the calling thread while
// the workers go on (the table sum, the row visitor).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/block.hpp"
#include "engine/engine.hpp"
#include "engine/lanes.hpp"
#include "engine/model.hpp"
#include "engine/workers.hpp"

namespace exlatent::engine {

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

  // The table sum over the pass's rows in storage order, added to the value
  // it holds: on one worker inside the variance kernel, else by the caller as
  // the ordered consumer.
  double* table_total = nullptr;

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
  Passes(const Shape& shape, const double* x, bool constrained, unsigned threads);
  ~Passes();

  void run(const PassPlan& plan);

 private:
  struct Worker;
  // One worker, on the calling thread.
  void run_on_caller(const PassPlan& plan);
  // The blocks dealt out to the worker threads in turn.
  void run_on_workers(const PassPlan& plan);
  // The subjects in `block`: kLanes, or fewer in the last block.
  std::size_t subjects_in(std::size_t block) const;
  void work(const PassPlan& plan, Worker& w, std::size_t block, Lanes* row, TableChain* chain);

  Shape shape_;
  const double* x_;
  bool constrained_;
  std::size_t n_blocks_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Workers> threads_;  // none when one worker runs on the caller
};

}  // namespace exlatent::engine
