#include "exact/passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace exlatent::exact {

namespace {

constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();
// Up to this many threads the workers take the blocks nobody waits for
// first, and the consumer computes most of the blocks it waits for itself,
// the table sum hidden in its kernel as on one thread: on few threads that
// sum, added apart, would cost more than the blocks the consumer leaves to
// the workers. On more threads the consumer does best to add rows alone,
// and the workers make its blocks first.
constexpr unsigned kFewThreads = 4;
// Spins (about a microsecond) after which the consumer, missing a block,
// computes another.
constexpr int kBriefly = 64;

// Values that several threads write, each on a cache line of its own.
struct alignas(64) Shared {
  std::atomic<std::uint64_t> value{0};
};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether ready() holds within `spins` looks.
template <class Ready>
bool spin_until(Ready ready, int spins) {
  for (int i = 0; i < spins; ++i) {
    if (ready()) return true;
    pause();
  }
  return ready();
}

// A place to wait for a condition that other threads make true. The waiter
// spins a little (if it may) and then sleeps; the side that makes the
// condition true calls notify() after it, which makes a system call only
// when someone sleeps, so that most hand-overs cost none. (A waiter counts
// itself among the sleepers before its last look at the condition, and the
// notifier looks at the count after making it true: one of the two sees the
// other.)
class alignas(64) Signal {
 public:
  template <class Ready>
  void wait_until(Ready ready, int spins) {
    if (spin_until(ready, spins)) return;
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
    if (sleepers_.load() == 0) return;
    epoch_.fetch_add(1);
    epoch_.notify_all();
  }

 private:
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// total + every entry of the block's rows in storage order (lane 0's row,
// then lane 1's, ...), prefetching `next` (a block's rows, or nullptr) on
// the way: a line of it every eight additions.
double add_rows(const double* rows, std::size_t n, std::size_t valid, double total,
                const double* next) {
  constexpr std::size_t kLine = 64 / sizeof(double);
  const std::size_t lines = n * kLanes / kLine;
  std::size_t fetched = 0;
  for (std::size_t l = 0; l < valid; ++l) {
    const double* r = rows + l;
    for (std::size_t m = 0; m < n; ++m) {
      total = total + r[m * kLanes];
      if (next != nullptr && (m & 7) == 0 && fetched < lines)
        __builtin_prefetch(next + kLine * fetched++);
    }
  }
  return total;
}

}  // namespace

// The rows in which workers hand blocks to the ordered consumer, and the
// counters from which every thread takes its blocks: `ordered` runs over the
// blocks the consumer waits for, `other` over the rest. A worker takes a free
// row, then the next ordered block, and when the block is done posts (block,
// row) in the block's place of `posted`; with no row free it takes another
// block instead, and waits for a row only when there is none left. Ordered
// blocks in flight lie in [c, c + rows] for the consumer's next block c (each
// one a worker took holds a row of its own), so rows + 1 places, by block
// modulo their count, never hold two blocks at once.
struct Passes::Ring {
  explicit Ring(std::size_t count, const Shape& shape)
      : rows(count), free(count), posted(count + 1) {
    for (auto& r : rows) r.resize(shape.n_pattern);
  }
  void reset(std::size_t first) {
    ordered.value.store(first);
    other.value.store(0);
    for (auto& f : free) f.value.store(1);
    for (auto& p : posted) p.value.store(kNoBlock);
  }

  std::vector<LaneArray> rows;
  std::vector<Shared> free;    // 1 while the row is free
  std::vector<Shared> posted;  // block * rows.size() + row
  Shared ordered, other;       // the next block of each kind nobody has taken
  Signal row_freed, block_posted;
  // Spins before a wait sleeps: the consumer, on whom every worker waits in
  // the end, spins longer (tens of microseconds); none where the threads
  // outnumber the CPUs.
  int worker_spins = 256, consumer_spins = 4096;

  std::uint64_t post_of(std::size_t block, std::size_t row) const {
    return static_cast<std::uint64_t>(block) * rows.size() + row;
  }
  std::atomic<std::uint64_t>& place_of(std::size_t block) {
    return posted[block % posted.size()].value;
  }

  bool try_take_row(std::size_t& row) {
    for (std::size_t r = 0; r < free.size(); ++r) {
      std::uint64_t yes = 1;
      if (free[r].value.load(std::memory_order_relaxed) == 1 &&
          free[r].value.compare_exchange_strong(yes, 0)) {
        row = r;
        return true;
      }
    }
    return false;
  }
  // Waits for a free row; false once every ordered block below `last` is
  // taken.
  bool take_row(std::size_t last, std::size_t& row) {
    bool found = false;
    row_freed.wait_until(
        [&] { return ordered.value.load() >= last || (found = try_take_row(row)); }, worker_spins);
    return found;
  }
  void give_back(std::size_t row) {
    free[row].value.store(1);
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
    if (cpus != 0 && count > cpus) ring_->worker_spins = ring_->consumer_spins = 0;
    others_first_ = count <= kFewThreads;
    threads_ = std::make_unique<runtime::Pool>(count);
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

// The blocks the ordered consumer waits for, [first, last), go through the
// ring; the others are anyone's, in any order. A worker computes an ordered
// block into a ring row and posts it, any other block into a row of its own.
// The calling thread takes the ring's rows in block order, computing a block
// itself (the table sum beside its kernel, as on one thread) when nobody has
// taken it yet, then computes other blocks until none is left.
void Passes::run_on_workers(const PassPlan& p) {
  const std::size_t N = shape_.n_subj, n = shape_.n_pattern;
  Ring& ring = *ring_;
  const std::size_t sum_first = std::min(p.table_first, n_blocks_);
  const std::size_t sum_last = std::max(sum_first, std::min(p.table_last, n_blocks_));
  // Rows read from a table in memory are there all along: the caller takes
  // the table sum straight from it, in storage order, and the workers never
  // wait for it. Rows made by the workers are handed over through the ring.
  const bool total_from_table = p.table_total != nullptr && p.rows == PassPlan::Rows::Table;
  const bool with_total = p.table_total != nullptr && !total_from_table && sum_first < sum_last;
  std::size_t first = 0, last = 0;
  if (p.consume) last = n_blocks_;
  else if (with_total) first = sum_first, last = sum_last;
  const std::size_t others = n_blocks_ - (last - first);
  ring.reset(first);

  // Takes the next ordered block; the thread that takes the last one wakes
  // the workers that wait for a row, which need none now.
  auto take_ordered = [&]() -> std::size_t {
    const std::size_t block = ring.ordered.value.fetch_add(1);
    if (block + 1 == last) ring.row_freed.notify();
    return block;
  };
  // The next other block, or n_blocks_ if none is left.
  auto take_other = [&]() -> std::size_t {
    const std::size_t i = ring.other.value.fetch_add(1);
    if (i >= others) return n_blocks_;
    return i < first ? i : i + (last - first);
  };

  // Computes the next ordered block into ring row `row` and posts it; false
  // (the row given back) if none is left.
  auto ordered_block = [&](Worker& w, std::size_t row) {
    const std::size_t block = take_ordered();
    if (block >= last) {
      ring.give_back(row);
      return false;
    }
    work(p, w, block, ring.rows[row].data(), nullptr);
    ring.place_of(block).store(ring.post_of(block, row));
    ring.block_posted.notify();
    return true;
  };
  // One block for whoever has nothing else to do: the next ordered one if a
  // ring row is free, else another one; false if neither can be had now.
  auto any_block = [&](Worker& w) {
    auto other = [&] {
      const std::size_t block = take_other();
      if (block >= n_blocks_) return false;
      work(p, w, block, w.own_row.data(), nullptr);
      return true;
    };
    if (others_first_ && other()) return true;
    std::size_t row = 0;
    if (ring.ordered.value.load() < last && ring.try_take_row(row) && ordered_block(w, row))
      return true;
    return !others_first_ && other();
  };

  auto job = [&](unsigned thread) {
    Worker& w = *workers_[thread];
    for (;;) {
      if (any_block(w)) continue;
      std::size_t row = 0;
      if (ring.take_row(last, row) && ordered_block(w, row)) continue;
      return;
    }
  };
  auto consume = [&] {
    Worker& w = *workers_[0];
    Lanes* own = w.own_row.data();
    if (total_from_table) {
      const double* t = p.table_in;
      const std::size_t from = sum_first * kLanes * n, to = std::min(sum_last * kLanes, N) * n;
      double total = *p.table_total;
      for (std::size_t i = from; i < to; ++i) total = total + t[i];
      *p.table_total = total;
    }
    TableChain chain;
    if (with_total) chain.total = *p.table_total;
    for (std::size_t block = first; block < last; ++block) {
      const bool summed = with_total && block >= sum_first && block < sum_last;
      const double* rows = nullptr;
      std::size_t taken_row = 0;
      std::size_t expected = block;
      if (ring.ordered.value.load() == block &&
          ring.ordered.value.compare_exchange_strong(expected, block + 1)) {
        if (block + 1 == last) ring.row_freed.notify();
        work(p, w, block, own, summed ? &chain : nullptr);
        rows = reinterpret_cast<const double*>(own);
      } else {
        std::atomic<std::uint64_t>& place = ring.place_of(block);
        const std::uint64_t lowest = ring.post_of(block, 0), end = lowest + ring.rows.size();
        std::uint64_t post = kNoBlock;
        auto posted = [&] {
          post = place.load();
          return post >= lowest && post < end;
        };
        // A block that is not there after a moment's spin: its worker may
        // have lost its core. Compute another block meanwhile (at most one
        // block late for this one), and wait only when there is none.
        while (!spin_until(posted, ring.consumer_spins > 0 ? kBriefly : 0) && any_block(w)) {
        }
        ring.block_posted.wait_until(posted, ring.consumer_spins);
        taken_row = static_cast<std::size_t>(post - lowest);
        rows = reinterpret_cast<const double*>(ring.rows[taken_row].data());
        if (summed) {
          // The next block's row, if it is there, comes from another core's
          // cache: fetched while this one is added.
          const double* next = nullptr;
          if (block + 1 < last) {
            const std::uint64_t q = ring.place_of(block + 1).load(std::memory_order_relaxed);
            const std::uint64_t low = ring.post_of(block + 1, 0);
            if (q >= low && q < low + ring.rows.size())
              next = reinterpret_cast<const double*>(ring.rows[q - low].data());
          }
          chain.total = add_rows(rows, n, subjects_in(block), chain.total, next);
        }
      }
      if (p.consume) p.consume(block * kLanes, subjects_in(block), rows);
      if (rows != reinterpret_cast<const double*>(own)) ring.give_back(taken_row);
    }
    if (with_total) *p.table_total = chain.total;
    for (std::size_t block; (block = take_other()) < n_blocks_;) work(p, w, block, own, nullptr);
  };
  // Should the consumer throw (the row visitor is the host's), the workers
  // must not wait for rows it would have given back: every ordered block is
  // marked taken, so that they finish the blocks they hold and stop, and the
  // pool waits for them before it passes the exception on.
  auto caller = [&] {
    try {
      consume();
    } catch (...) {
      ring.ordered.value.store(last);
      ring.row_freed.notify();
      throw;
    }
  };
  threads_->beside(job, caller);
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

}  // namespace exlatent::exact
