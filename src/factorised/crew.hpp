// The threads of a fit: the calling thread and threads - 1 workers, kept for
// the whole fit. for_blocks(n, job) runs job(block, worker) for every block
// 0 .. n - 1, handing blocks out one at a time from a shared counter to
// whichever thread is free, and returns when all are done. Idle workers wait
// on a condition variable; nothing spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace exlatent::factorised {

class Crew {
 public:
  explicit Crew(unsigned threads);  // 0 = all hardware threads
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // job(std::size_t block, unsigned thread) with thread < size(); an exception
  // from a job is passed on after every thread has stopped taking blocks.
  template <class Job>
  void for_blocks(std::size_t n_blocks, Job& job) {
    run(n_blocks, &job, [](void* j, std::size_t b, unsigned w) { (*static_cast<Job*>(j))(b, w); });
  }

 private:
  using Call = void (*)(void*, std::size_t, unsigned);
  void run(std::size_t n_blocks, void* job, Call call);
  void take_blocks(unsigned thread);
  void loop(unsigned thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool quit_ = false;
  void* job_ = nullptr;
  Call call_ = nullptr;
  std::size_t n_blocks_ = 0;
  std::atomic<std::size_t> next_block_{0};
  std::exception_ptr failure_;
};

}  // namespace exlatent::factorised
