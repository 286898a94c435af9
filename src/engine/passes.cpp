#include "engine/passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace exlatent::engine {

namespace {

constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

// A place to wait for a condition that other threads make true. The waiter
// spins a little (if it may) and then sleeps; the side that makes the
// condition true calls notify(), which makes a system call only when
// someone sleeps, so that most hand-overs cost none.
class Signal {
 public:
  template <class Ready>
  void wait_until(Ready ready, bool spin) {
    if (spin)
      for (int i = 0; i < kSpins; ++i) {
        if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    for (;;) {
      if (ready()) return;
      const std::uint32_t seen = epoch_.load();
      sleepers_.fetch_add(1);
      if (ready()) {
        sleepers_.fetch_sub(1);
        return;
      }
      epoch_.wait(seen);
      sleepers_.fetch_sub(1);
    }
  }
  void notify() {
    epoch_.fetch_add(1);
    if (sleepers_.load() != 0) epoch_.notify_all();
  }

 private:
  // A few microseconds: about what a block takes, so that a hand-over that
  // is a block away costs no sleep.
  static constexpr int kSpins = 256;
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace

// The rows in which workers hand blocks to the ordered consumer, and what
// orders the hand-over. A worker takes a free row, then the next block; when
// the block is done it posts (block, row) in the block's place of `posted`.
// Blocks in flight lie in [c, c + rows) for the consumer's next block c (each
// worker's block holds a row of its own), so rows + 1 places, by block
// modulo their count, never hold two blocks at once.
struct Passes::Ring {
  explicit Ring(std::size_t count, const Shape& shape)
      : rows(count), free(count), posted(count + 1) {
    for (auto& r : rows) r.resize(shape.n_pattern);
  }
  void reset() {
    next_block.store(0);
    for (auto& f : free) f.store(true);
    for (auto& p : posted) p.store(kNoBlock);
  }

  std::vector<LaneArray> rows;
  std::vector<std::atomic<bool>> free;
  std::vector<std::atomic<std::uint64_t>> posted;  // block * rows.size() + row
  std::atomic<std::size_t> next_block{0};          // the next block nobody has taken
  Signal row_freed, block_posted;
  bool spin = true;

  std::uint64_t post_of(std::size_t block, std::size_t row) const {
    return static_cast<std::uint64_t>(block) * rows.size() + row;
  }
  std::atomic<std::uint64_t>& place_of(std::size_t block) { return posted[block % posted.size()]; }

  // A free row, or false once every block below `limit` is taken.
  bool take_row(std::size_t limit, std::size_t& row) {
    bool found = false;
    row_freed.wait_until(
        [&] {
          if (next_block.load() >= limit) return true;
          for (std::size_t r = 0; r < free.size(); ++r) {
            bool yes = true;
            if (free[r].load(std::memory_order_relaxed) &&
                free[r].compare_exchange_strong(yes, false)) {
              row = r;
              found = true;
              return true;
            }
          }
          return false;
        },
        spin);
    return found;
  }
  void give_back(std::size_t row) {
    free[row].store(true);
    row_freed.notify();
  }
};

struct Passes::Worker {
  explicit Worker(const Shape& shape) : block(shape) {
    numerator.resize(shape.n_cells());
    denominator.resize(shape.n_cells());
    own_row.resize(shape.n_pattern);
  }
  Block block;
  LaneArray numerator, denominator;
  LaneArray own_row;  // for the blocks that no consumer waits for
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

Passes::Passes(const Shape& shape, const double* x, bool constrained, unsigned threads,
               unsigned cpus)
    : shape_(shape),
      x_(x),
      constrained_(constrained),
      n_blocks_((shape.n_subj + kLanes - 1) / kLanes) {
  const unsigned count = threads < 1 ? 1 : threads;
  for (unsigned w = 0; w < count; ++w) workers_.push_back(std::make_unique<Worker>(shape));
  if (count > 1) {
    ring_ = std::make_unique<Ring>((kRowsPerWorker - 1) * (count - 1), shape);
    ring_->spin = cpus == 0 || count <= cpus;
    threads_ = std::make_unique<Workers>(count - 1);
  }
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
  Lanes* row = w.own_row.data();
  TableChain chain;
  if (p.table_total != nullptr) chain.total = *p.table_total;
  for (std::size_t block = 0; block < n_blocks_; ++block) {
    const bool summed = p.table_total != nullptr && block >= p.table_first && block < p.table_last;
    work(p, w, block, row, summed ? &chain : nullptr);
    if (p.consume)
      p.consume(block * kLanes, subjects_in(block), reinterpret_cast<const double*>(row));
  }
  if (p.table_total != nullptr) *p.table_total = chain.total;
}

// Every thread takes the next block from ring_->next_block. The blocks the
// ordered consumer waits for, [first, last), go through the ring: a worker
// takes a ring row before it takes such a block and posts the row when the
// block is done; every other block it computes into a row of its own. The
// calling thread computes blocks before `first`, takes the ring's in block
// order (computing one itself, the table sum beside its kernel as on one
// thread, when nobody has taken it yet), then computes what is left.
void Passes::run_on_workers(const PassPlan& p) {
  const std::size_t N = shape_.n_subj, n = shape_.n_pattern;
  Ring& ring = *ring_;
  ring.reset();
  const std::size_t sum_first = std::min(p.table_first, n_blocks_);
  const std::size_t sum_last = std::max(sum_first, std::min(p.table_last, n_blocks_));
  // Rows read from a table in memory are there all along: the caller takes
  // the table sum straight from it, in storage order, and the workers never
  // wait for it. Rows made by the workers are handed over through the ring.
  const bool total_from_table = p.table_total != nullptr && p.rows == PassPlan::Rows::Table;
  const bool with_total = p.table_total != nullptr && !total_from_table && sum_first < sum_last;
  std::size_t first = 0, last = 0;  // the blocks of the ordered consumer
  if (p.consume) last = n_blocks_;
  else if (with_total) first = sum_first, last = sum_last;

  auto job = [&](unsigned index) {
    Worker& w = *workers_[index + 1];
    for (;;) {
      std::size_t row = 0;
      const bool in_ring = ring.next_block.load() < last && ring.take_row(last, row);
      const std::size_t block = ring.next_block.fetch_add(1);
      if (block >= n_blocks_) {
        if (in_ring) ring.give_back(row);
        return;
      }
      work(p, w, block, in_ring ? ring.rows[row].data() : w.own_row.data(), nullptr);
      if (!in_ring) continue;
      if (block >= first && block < last) {
        ring.place_of(block).store(ring.post_of(block, row));
        ring.block_posted.notify();
      } else {
        ring.give_back(row);
      }
    }
  };
  auto caller = [&] {
    Worker& w = *workers_[0];
    Lanes* own = w.own_row.data();
    // Computes the blocks nobody has taken, up to `end`.
    auto help_until = [&](std::size_t end) {
      for (std::size_t block = ring.next_block.load(); block < end;)
        if (ring.next_block.compare_exchange_weak(block, block + 1)) {
          work(p, w, block, own, nullptr);
          block = ring.next_block.load();
        }
    };
    if (total_from_table) {
      const double* t = p.table_in;
      const std::size_t from = sum_first * kLanes * n, to = std::min(sum_last * kLanes, N) * n;
      double total = *p.table_total;
      for (std::size_t i = from; i < to; ++i) total = total + t[i];
      *p.table_total = total;
    }
    help_until(first);
    TableChain chain;
    if (with_total) chain.total = *p.table_total;
    for (std::size_t block = first; block < last; ++block) {
      const bool summed = with_total && block >= sum_first && block < sum_last;
      const double* rows = nullptr;
      std::size_t taken_row = 0;
      std::size_t expected = block;
      if (ring.next_block.load() == block &&
          ring.next_block.compare_exchange_strong(expected, block + 1)) {
        work(p, w, block, own, summed ? &chain : nullptr);
        rows = reinterpret_cast<const double*>(own);
      } else {
        std::atomic<std::uint64_t>& place = ring.place_of(block);
        const std::uint64_t lowest = ring.post_of(block, 0), end = lowest + ring.rows.size();
        std::uint64_t post = kNoBlock;
        ring.block_posted.wait_until(
            [&] {
              post = place.load();
              return post >= lowest && post < end;
            },
            ring.spin);
        taken_row = static_cast<std::size_t>(post - lowest);
        rows = reinterpret_cast<const double*>(ring.rows[taken_row].data());
        if (summed) {
          chain = {rows, n, subjects_in(block), 0, 0, chain.total};
          chain.finish();
        }
      }
      if (p.consume) p.consume(block * kLanes, subjects_in(block), rows);
      if (rows != reinterpret_cast<const double*>(own)) ring.give_back(taken_row);
    }
    if (with_total) *p.table_total = chain.total;
    help_until(n_blocks_);
  };
  threads_->run(job, caller);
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
