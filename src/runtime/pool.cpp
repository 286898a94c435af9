/*
 * Runs one job at a time on a fixed set of worker threads, and calls a check at set block counts.
 * start() publishes the job under the mutex and raises generation_; each worker wakes, runs it
 * once and lowers busy_; finish() waits for busy_ to reach 0 before it passes on a failure. The
 * two therefore come in pairs, from one calling thread at a time.
 */
#include "runtime/pool.hpp"

#include <algorithm>

namespace exlatent::runtime {

namespace {
thread_local Checkpoint* installed = nullptr;
}  // namespace

// before_ reads `installed` before the body replaces it, so checkpoints nest and must end in
// reverse order on their own thread.
Checkpoint::Checkpoint(std::size_t every, std::function<void()> check)
    : every_(every == 0 ? 1 : every), check_(std::move(check)), before_(installed) {
  installed = this;
}

Checkpoint::~Checkpoint() { installed = before_; }

Checkpoint* Checkpoint::current() { return installed; }

void Checkpoint::advance(std::size_t blocks) {
  const std::size_t before = done_;
  done_ += blocks;
  // With every_ at 10, going from 8 to 13 checks once, and so does going from 8 to 33.
  if (before / every_ == done_ / every_) return;
  // The check may run work of its own: not under this checkpoint.
  struct Uninstalled {
    Checkpoint* self;
    explicit Uninstalled(Checkpoint* c) : self(c) { installed = c->before_; }
    ~Uninstalled() { installed = self; }
  } during(this);
  check_();
}

Pool::Pool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads - 1);
  try {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { loop(i); });
  } catch (...) {
    {
      // The destructor does not run when the constructor throws, and destroying a joinable
      // std::thread ends the program, so the workers already started are joined here.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
}

void Pool::start(void* job, Call call) {
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    call_ = call;
    failure_ = nullptr;
    busy_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  if (!workers_.empty()) start_.notify_all();
}

void Pool::finish(std::exception_ptr own) {
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    failure = failure_;
    failure_ = nullptr;
    job_ = nullptr;
  }
  if (own) std::rethrow_exception(own);
  if (failure) std::rethrow_exception(failure);
}

void Pool::loop(unsigned thread) {
  // generation_ also starts at 0, so a worker that first gets here after start() still sees the
  // job.
  std::uint64_t seen = 0;
  for (;;) {
    void* job;
    Call call;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      job = job_;
      call = call_;
    }
    try {
      call(job, thread);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      // Lowered only after a failure is stored, so finish() cannot miss it.
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

}  // namespace exlatent::runtime
