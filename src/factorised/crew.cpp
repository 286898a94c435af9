/*
 * Runs the blocks of a job on the calling thread and the waiting workers. run publishes the job
 * under the mutex and raises the generation, which wakes the workers; all threads then draw block
 * numbers from one atomic counter. The last worker to finish wakes the caller, which rethrows the
 * first exception kept.
 */
#include "factorised/crew.hpp"

#include <algorithm>

namespace exlatent::factorised {

Crew::Crew(unsigned threads) {
  // hardware_concurrency may return 0; the 1 keeps threads - 1 from wrapping.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads - 1);
  try {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { loop(i); });
  } catch (...) {
    {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread terminates the program.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
}

void Crew::take_blocks(unsigned thread) {
  for (;;) {
    const std::size_t b = next_block_.fetch_add(1, std::memory_order_relaxed);
    if (b >= n_blocks_) return;
    try {
      call_(job_, b, thread);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      next_block_.store(n_blocks_, std::memory_order_relaxed);  // the others stop taking blocks
      return;
    }
  }
}

void Crew::run(std::size_t n_blocks, void* job, Call call) {
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    call_ = call;
    n_blocks_ = n_blocks;
    next_block_.store(0, std::memory_order_relaxed);
    failure_ = nullptr;
    busy_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  if (!workers_.empty()) start_.notify_all();
  take_blocks(0);
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    // A worker may still be inside its last block, using the caller's job.
    done_.wait(lock, [this] { return busy_ == 0; });
    failure = failure_;
    failure_ = nullptr;
    job_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void Crew::loop(unsigned thread) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
    }
    take_blocks(thread);
    {
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

}  // namespace exlatent::factorised
