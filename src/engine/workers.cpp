/*
 * Worker threads sleep between jobs: start() publishes a job under the mutex with a new generation
 * number, every loop() runs it once, and wait() blocks until the busy count reaches zero.
 */
#include "engine/workers.hpp"

namespace exlatent::engine {

Workers::Workers(unsigned count) {
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    // Destroying a joinable std::thread calls std::terminate, so the threads already started must
    // end before the rethrow.
    for (auto& t : threads_) t.join();
    throw;
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::start(void* job, JobCall call) {
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    call_ = call;
    busy_ = size();
    ++generation_;
  }
  start_.notify_all();
}

void Workers::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void Workers::loop(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    void* job;
    JobCall call;
    {
      std::unique_lock lock(mutex_);
      // Comparing generations keeps a worker that finishes early from running the same job twice,
      // and catches a start() whose notification came before this wait.
      start_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      job = job_;
      call = call_;
    }
    call(job, index);
    {
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

}  // namespace exlatent::engine
