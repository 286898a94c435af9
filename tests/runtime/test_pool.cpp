// The one thread pool both engines run on: every block taken exactly once
// whatever the thread count, the calling thread working too, and an
// exception from any thread (a job's, or the calling thread's while the
// workers go on) carried back after every thread has stopped, the pool
// still usable afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/pool.hpp"

namespace exlatent::testing {
namespace {

using runtime::Pool;

TEST(Pool, EveryBlockOnceOnEveryThreadCount) {
  for (unsigned threads : {1u, 2u, 5u}) {
    Pool pool(threads);
    ASSERT_EQ(pool.size(), threads);
    std::vector<std::atomic<int>> taken(1000);
    std::vector<std::atomic<int>> by_thread(threads);
    auto job = [&](std::size_t block, unsigned thread) {
      ASSERT_LT(thread, threads);
      taken[block].fetch_add(1);
      by_thread[thread].fetch_add(1);
    };
    for (int round = 0; round < 3; ++round) pool.for_blocks(taken.size(), job);
    for (std::size_t b = 0; b < taken.size(); ++b) ASSERT_EQ(taken[b].load(), 3) << "block " << b;
    int total = 0;
    for (auto& n : by_thread) total += n.load();
    EXPECT_EQ(total, 3000);
  }
}

TEST(Pool, AJobsExceptionComesBackAndThePoolGoesOn) {
  Pool pool(4);
  std::atomic<int> after{0};
  std::atomic<bool> thrown{false};
  // Whichever thread takes block 17 (the calling one or a worker) throws.
  // The later blocks wait for the throw and then take a millisecond each, so
  // that a thrower that loses its core on a loaded machine cannot be
  // overtaken by the whole rest of the counter.
  auto failing = [&](std::size_t block, unsigned) {
    if (block == 17) {
      thrown.store(true);
      throw std::runtime_error("block 17");
    }
    if (block > 17) {
      while (!thrown.load()) std::this_thread::yield();
      after.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  try {
    pool.for_blocks(100000, failing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block 17");
  }
  EXPECT_LT(after.load(), 100000 - 18);  // the others stopped taking blocks
  std::atomic<int> done{0};
  auto counting = [&](std::size_t, unsigned) { done.fetch_add(1); };
  pool.for_blocks(50, counting);
  EXPECT_EQ(done.load(), 50);
}

TEST(Pool, TheCallersExceptionWaitsForTheWorkers) {
  Pool pool(3);
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  // The workers run until the caller says stop, as workers that wait on the
  // caller do; the caller throws after saying it.
  auto job = [&](unsigned thread) {
    EXPECT_GE(thread, 1u);
    while (!stop.load()) {
    }
    finished.fetch_add(1);
  };
  auto caller = [&] {
    stop.store(true);
    throw std::logic_error("caller");
  };
  EXPECT_THROW(pool.beside(job, caller), std::logic_error);
  EXPECT_EQ(finished.load(), 2);  // both workers were done before it came back
  stop.store(false);
  auto worker_throws = [&](unsigned thread) {
    if (thread == 2) throw std::out_of_range("worker");
  };
  auto quiet = [] {};
  EXPECT_THROW(pool.beside(worker_throws, quiet), std::out_of_range);
}

}  // namespace
}  // namespace exlatent::testing
