// The threads of a fit: the calling thread and size() - 1 workers, kept for
// the whole fit, shared out in one of two ways:
//   - for_blocks(n, job) runs job(block, thread) for every block 0 .. n - 1,
//     handing blocks out one at a time from a shared counter to whichever
//     thread is free, the calling thread (thread 0) among them;
//   - beside(job, caller) runs job(thread) once on every worker (threads
//     1 .. size() - 1) while the calling thread runs caller(), for work that
//     shares itself out (the exact engine's ordered ring).
// Both return when every thread is done. An exception from any thread is
// passed on from the calling thread after every thread has stopped: the
// calling thread's own, else the first a worker threw. Idle workers wait on a condition variable, leaving
// their core to others; nothing spins here. Nothing is allocated per call:
// the jobs are passed by reference.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace exlatent::runtime {

// A check made on the calling thread while work is shared out, so that a
// long call (an evaluation) can be cancelled. Installed on the calling thread
// for a span, it is called there after every `every` blocks, counted over all
// the for_blocks calls that thread makes in the span (and the blocks the exact
// engine's ordered consumer takes), so that the calls fall at the same places
// whatever the thread count: for_blocks works in rounds that end where a
// check falls, and no worker holds a block during the check. What the check
// throws ends the work as a job's exception would. The check itself runs
// with no checkpoint installed.
class Checkpoint {
 public:
  Checkpoint(std::size_t every, std::function<void()> check);
  ~Checkpoint();  // the checkpoint installed before it is the calling thread's again
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // The calling thread's, or nullptr.
  static Checkpoint* current();
  // Blocks until the next check.
  std::size_t until_next() const { return every_ - done_ % every_; }
  // `blocks` more done; checks if that reaches or passes a multiple of every.
  void advance(std::size_t blocks);

 private:
  std::size_t every_;
  std::size_t done_ = 0;
  std::function<void()> check_;
  Checkpoint* before_;
};

class Pool {
 public:
  explicit Pool(unsigned threads);  // threads computing, the calling one included; 0 = all hardware threads
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // job(std::size_t block, unsigned thread), thread < size(). Once a job has
  // thrown, no thread takes another block.
  template <class Job>
  void for_blocks(std::size_t n_blocks, Job& job) {
    Checkpoint* check = Checkpoint::current();
    if (check == nullptr) return blocks_between(0, n_blocks, job);
    for (std::size_t from = 0; from < n_blocks;) {
      const std::size_t to = from + std::min(n_blocks - from, check->until_next());
      blocks_between(from, to, job);
      check->advance(to - from);
      from = to;
    }
  }

  // job(unsigned thread) on every worker, caller() on the calling thread.
  // Work that hands items between the two must let the workers finish when
  // caller() throws (see the exact engine's ring); the pool then waits for
  // them before it passes the exception on.
  template <class Job, class Caller>
  void beside(Job& job, Caller& caller) {
    start(&job, [](void* j, unsigned thread) { (*static_cast<Job*>(j))(thread); });
    std::exception_ptr own;
    try {
      caller();
    } catch (...) {
      own = std::current_exception();
    }
    finish(own);
  }

 private:
  // Blocks first .. last - 1, shared out as for_blocks says.
  template <class Job>
  void blocks_between(std::size_t first, std::size_t n_blocks, Job& job) {
    std::atomic<std::size_t> next{first};
    auto take = [&](unsigned thread) {
      for (;;) {
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= n_blocks) return;
        try {
          job(b, thread);
        } catch (...) {
          next.store(n_blocks, std::memory_order_relaxed);  // the others stop taking blocks
          throw;
        }
      }
    };
    auto caller = [&] { take(0); };
    beside(take, caller);
  }

  using Call = void (*)(void*, unsigned);
  void start(void* job, Call call);
  // Waits for every worker, then rethrows `own` or else the first worker's
  // exception.
  void finish(std::exception_ptr own);
  void loop(unsigned thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool quit_ = false;
  void* job_ = nullptr;
  Call call_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace exlatent::runtime
