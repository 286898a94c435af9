#include "engine/passes.hpp"

#include <cmath>

namespace exlatent::engine {

namespace {
// Rows a worker may have finished ahead of the ordered consumer.
constexpr std::size_t kRing = 4;
constexpr std::int64_t kFree = -1;

// One row of the ring passes between its worker and the consumer: `state`
// holds the block in it or kFree. Either side spins a little before it
// sleeps, and a side that publishes wakes the other only if it sleeps, so
// that most handovers cost no system call.
struct Handoff {
  std::atomic<std::int64_t> state{kFree};
  std::atomic<bool> sleeping{false};

  void await(std::int64_t want) {
    for (int spin = 0; spin < 2048; ++spin) {
      if (state.load(std::memory_order_acquire) == want) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (;;) {
      const std::int64_t held = state.load();
      if (held == want) return;
      sleeping.store(true);
      if (state.load() == want) return;
      state.wait(held);
    }
  }
  void publish(std::int64_t value) {
    state.store(value);
    if (sleeping.exchange(false)) state.notify_all();
  }
};
}  // namespace

struct Passes::Worker {
  Worker(const Shape& shape, std::size_t ring) : block(shape), rows(ring), state(ring) {
    for (auto& r : rows) r.resize(shape.n_pattern);
  }
  Block block;
  std::vector<LaneArray> rows;
  std::vector<Handoff> state;  // the block held by each row
  LaneArray numerator, denominator;
};

double worker_scratch_bytes(const Shape& shape) {
  const double lanes = static_cast<double>(Block::scratch_lanes(shape)) +
                       2.0 * static_cast<double>(shape.n_cells());  // numerator, denominator
  return lanes * sizeof(Lanes);
}

double worker_bytes(const Shape& shape) {
  return worker_scratch_bytes(shape) +
         static_cast<double>(kRowsPerWorker) * static_cast<double>(shape.n_pattern) * sizeof(Lanes);
}

Passes::Passes(const Shape& shape, const double* x, bool constrained, unsigned threads)
    : shape_(shape),
      x_(x),
      constrained_(constrained),
      n_blocks_((shape.n_subj + kLanes - 1) / kLanes) {
  const unsigned count = threads < 1 ? 1 : threads;
  const std::size_t ring = count == 1 ? 1 : kRing;
  for (unsigned w = 0; w < count; ++w) {
    workers_.push_back(std::make_unique<Worker>(shape, ring));
    workers_.back()->numerator.resize(shape.n_cells());
    workers_.back()->denominator.resize(shape.n_cells());
  }
  if (count > 1) threads_ = std::make_unique<Workers>(count);
}

Passes::~Passes() = default;

void Passes::work(const PassPlan& p, Worker& w, std::size_t block, Lanes* row, TableChain* chain) {
  const std::size_t n = shape_.n_pattern, K = shape_.n_class;
  const std::size_t first = block * kLanes;
  const std::size_t valid = subjects_in(block);
  Block& b = w.block;
  b.load_observations(x_, first);

  if (p.rows == PassPlan::Rows::Table) {
    const double* src[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l)
      src[l] = p.table_in + (first + (l < valid ? l : valid - 1)) * n;
    load_rows(src, n, row);
  } else {
    const LanesPair parts = b.densities(*p.model, row);
    // The subject likelihood as the likelihood pass forms it: diagonal part +
    // delta * pattern sum.
    const Lanes lik = parts.diagonal + p.model->delta * parts.pattern_sum;
    if (p.lik_out != nullptr)
      for (std::size_t l = 0; l < valid; ++l) {
        p.lik_out[first + l] = lik[l];
        p.log_lik_out[first + l] = std::log(lik[l]);
      }
    if (p.rows == PassPlan::Rows::Posterior) {
      Lanes previous = lik;
      if (!constrained_ && p.previous_lik != nullptr)
        for (std::size_t l = 0; l < kLanes; ++l)
          previous[l] = p.previous_lik[first + (l < valid ? l : valid - 1)];
      b.posterior(*p.model, parts, constrained_, previous, row);
    }
  }

  if (p.table_out != nullptr) {
    double* dst[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l)
      dst[l] = p.table_out + (first + (l < valid ? l : 0)) * n;
    store_rows(row, n, dst, valid);
  }
  if (p.diagonal_entry != nullptr) {
    const std::size_t ones = model::diagonal_step(n, K);
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t l = 0; l < valid; ++l)
        p.diagonal_entry[(first + l) * K + k] = row[k * ones][l];
  }
  auto scatter = [&](const LaneArray& v, double* out) {
    const std::size_t cells = v.size();
    for (std::size_t l = 0; l < valid; ++l)
      for (std::size_t c = 0; c < cells; ++c) out[(first + l) * cells + c] = v[c][l];
  };
  // The table sum's additions go beside the first kernel of the pass.
  TableChain none;
  if (chain != nullptr)
    *chain = {reinterpret_cast<const double*>(row), n, valid, 0, 0, chain->total};
  TableChain& beside = chain != nullptr ? *chain : none;
  if (p.mean_numerator != nullptr) {
    b.mean_sums(row, w.numerator.data(), w.denominator.data(), beside);
    scatter(w.numerator, p.mean_numerator);
    scatter(w.denominator, p.mean_denominator);
  }
  if (p.variance_numerator != nullptr) {
    b.variance_sums(row, p.variance_mu, w.numerator.data(), beside);
    scatter(w.numerator, p.variance_numerator);
  }
  beside.finish();
}

std::size_t Passes::subjects_in(std::size_t block) const {
  const std::size_t first = block * kLanes;
  return shape_.n_subj - first < kLanes ? shape_.n_subj - first : kLanes;
}

void Passes::run(const PassPlan& p) {
  if (threads_) run_on_workers(p);
  else run_on_caller(p);
}

// Every block in subject order into one row, the consumer and the table sum
// right after each.
void Passes::run_on_caller(const PassPlan& p) {
  Worker& w = *workers_[0];
  Lanes* row = w.rows[0].data();
  TableChain chain;
  if (p.table_total != nullptr) chain.total = *p.table_total;
  for (std::size_t block = 0; block < n_blocks_; ++block) {
    work(p, w, block, row, p.table_total != nullptr ? &chain : nullptr);
    if (p.consume)
      p.consume(block * kLanes, subjects_in(block), reinterpret_cast<const double*>(row));
  }
  if (p.table_total != nullptr) *p.table_total = chain.total;
}

// Block b goes to worker b % P into its row (b / P) % ring; with a consumer,
// the worker waits for that row to be consumed before reusing it. The calling
// thread is the consumer: it takes the rows in block order.
void Passes::run_on_workers(const PassPlan& p) {
  const std::size_t N = shape_.n_subj;
  const std::size_t P = workers_.size();
  // Rows read from a table in memory are there all along: the caller takes
  // the table sum straight from it, in storage order, and the workers never
  // wait for it. Rows made by the workers are handed over through the ring.
  const bool total_from_table = p.table_total != nullptr && p.rows == PassPlan::Rows::Table;
  const bool ordered = p.consume || (p.table_total != nullptr && !total_from_table);
  auto job = [&](unsigned index) {
    Worker& w = *workers_[index];
    const std::size_t ring = w.rows.size();
    for (std::size_t block = index, seq = 0; block < n_blocks_; block += P, ++seq) {
      const std::size_t slot = seq % ring;
      if (ordered) w.state[slot].await(kFree);
      work(p, w, block, w.rows[slot].data(), nullptr);
      if (ordered) w.state[slot].publish(static_cast<std::int64_t>(block));
    }
  };
  auto consumer = [&] {
    if (total_from_table) {
      const double* t = p.table_in;
      const std::size_t size = N * shape_.n_pattern;
      double total = *p.table_total;
      for (std::size_t i = 0; i < size; ++i) total = total + t[i];
      *p.table_total = total;
    }
    if (!ordered) return;
    for (std::size_t block = 0; block < n_blocks_; ++block) {
      Worker& w = *workers_[block % P];
      const std::size_t slot = (block / P) % w.rows.size();
      w.state[slot].await(static_cast<std::int64_t>(block));
      const double* rows = reinterpret_cast<const double*>(w.rows[slot].data());
      if (p.table_total != nullptr && !total_from_table) {
        TableChain chain{rows, shape_.n_pattern, subjects_in(block), 0, 0, *p.table_total};
        chain.finish();
        *p.table_total = chain.total;
      }
      if (p.consume) p.consume(block * kLanes, subjects_in(block), rows);
      w.state[slot].publish(kFree);
    }
  };
  threads_->run(job, consumer);
}

PassPlan::Consumer row_by_row(std::size_t n_pattern, const RowVisitor& visit,
                              std::vector<double>& row) {
  row.resize(n_pattern);
  return [n_pattern, &visit, &row](std::size_t first, std::size_t valid, const double* lanes) {
    for (std::size_t l = 0; l < valid; ++l) {
      for (std::size_t m = 0; m < n_pattern; ++m) row[m] = lanes[m * kLanes + l];
      visit(first + l, row);
    }
  };
}

}  // namespace exlatent::engine
