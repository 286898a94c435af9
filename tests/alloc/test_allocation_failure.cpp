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
