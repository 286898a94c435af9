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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace exlatent::runtime {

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
    std::atomic<std::size_t> next{0};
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
