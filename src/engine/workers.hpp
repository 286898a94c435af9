// A fixed set of worker threads for the whole fit. run(job) runs job(w) on
// every worker w and returns when all are done; the calling thread meanwhile
// runs `beside` (the ordered consumer of a pass), so that it works next to
// them rather than after them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace exlatent::engine {

class Workers {
 public:
  explicit Workers(unsigned count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // job(unsigned worker) and beside() are called by reference: nothing is
  // allocated per pass.
  template <class Job, class Beside>
  void run(Job& job, Beside& beside) {
    start(&job, [](void* j, unsigned w) { (*static_cast<Job*>(j))(w); });
    beside();
    wait();
  }

 private:
  using JobCall = void (*)(void*, unsigned);
  void start(void* job, JobCall call);
  void wait();
  void loop(unsigned index);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  void* job_ = nullptr;
  JobCall call_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool quit_ = false;
};

}  // namespace exlatent::engine
