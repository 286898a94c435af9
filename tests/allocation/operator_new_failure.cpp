// A fit during which operator new fails, at each of the allocations that the
// fit makes in turn: the call either runs to the end as usual or is rejected
// with EXLATENT_REJECT_NO_MEMORY, and a rejected call has written no trace
// and changed no array. (The scratch arrays come from malloc, and their
// failure is a rejection before anything runs.) Its own executable, since it
// replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/driver_cases.hpp"
#include "support/guarded.hpp"

// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Allocations left before the next one fails; negative: never fail.
std::atomic<long> allocations_left{-1};
std::atomic<long> allocations_made{0};
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left.load() == 0) throw std::bad_alloc();
  if (allocations_left.load() > 0) --allocations_left;
  ++allocations_made;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace exlatent_test;

TEST(AllocationFailure, AFitRunsWhollyOrIsRejectedUntouched) {
  for (Driver d : {Driver::ExpectationFirst, Driver::MaximisationFirst}) {
    for (int constrain : {0, 1}) {
      // The fit itself, counting the allocations made inside the call.
      FitCase normal = wider_fit(d, constrain, 3);
      long made = 0;
      const std::string normal_trace = capture_stdout([&] {
        allocations_made = 0;
        normal.call();
        made = allocations_made;
      });
      for (long fail_at = 0; fail_at < made; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at));
        FitCase c = wider_fit(d, constrain, 3);
        const FitCase before = c;
        const std::string trace = capture_stdout([&] {
          allocations_left = fail_at;
          c.call();
          allocations_left = -1;
        });
        if (c.converged == EXLATENT_REJECT_NO_MEMORY) {
          EXPECT_EQ(trace, "");
          EXPECT_EQ(bits_of(c.ez), bits_of(before.ez));
          EXPECT_EQ(bits_of(c.mu), bits_of(before.mu));
          EXPECT_EQ(bits_of(c.sigma2), bits_of(before.sigma2));
          EXPECT_EQ(bits_of(c.pi_diag), bits_of(before.pi_diag));
          EXPECT_EQ(bits_of(c.delta), bits_of(before.delta));
          EXPECT_EQ(bits_of(c.loglik), bits_of(before.loglik));
        } else {
          EXPECT_EQ(c.converged, normal.converged);
          EXPECT_EQ(trace, normal_trace);
          EXPECT_EQ(bits_of(c.mu), bits_of(normal.mu));
        }
      }
    }
  }
}

}  // namespace

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace exlatent_test;

// Bytes of address space the process holds now.
[[maybe_unused]] std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(AllocationFailure, ScratchThatCannotBeTakenIsARejection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
  // 2^19 subjects: each of the five subject arrays of the scratch storage is
  // 4 MiB, and the address space left allows about one of them. A fixed mmap
  // threshold gives every such array address space of its own, rather than
  // space freed earlier in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  for (Driver d : {Driver::ExpectationFirst, Driver::MaximisationFirst}) {
    FitCase c = small_fit(d, 0, 2);
    c.n_subj = 1 << 19;
    c.x.resize(static_cast<std::size_t>(c.n_subj) * 2);
    for (std::size_t i = 0; i < c.x.size(); ++i) c.x[i] = 0.001 * static_cast<double>(i % 997);
    c.ez.assign(static_cast<std::size_t>(c.n_subj) * 4, 0.25);
    const FitCase before = c;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = address_space_in_use() + (6u << 20);
    const std::string trace = capture_stdout([&] {
      ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
      c.call();
      setrlimit(RLIMIT_AS, &saved);
    });
    EXPECT_EQ(c.converged, EXLATENT_REJECT_NO_MEMORY);
    EXPECT_EQ(trace, "");
    EXPECT_TRUE(c.ez == before.ez);
    EXPECT_EQ(bits_of(c.mu), bits_of(before.mu));
    EXPECT_EQ(bits_of(c.sigma2), bits_of(before.sigma2));
    EXPECT_EQ(bits_of(c.pi_diag), bits_of(before.pi_diag));
    EXPECT_EQ(bits_of(c.loglik), bits_of(before.loglik));
  }
#endif
}

}  // namespace
