// The engine's account of its own memory, which the API plans a fit with.
#include <gtest/gtest.h>

#include <cmath>

#include "exact/engine.hpp"

namespace exlatent::testing {
namespace {

exact::Shape shape_of(std::size_t N, std::size_t K, std::size_t J) {
  std::size_t patterns = 1;
  for (std::size_t j = 0; j < J; ++j) patterns *= K;
  return {N, K, J, patterns};
}

TEST(EngineMemory, AWorkerCostsAboutItsRowsAndAKeptTableItsEntries) {
  struct Case {
    std::size_t N, K, J;
    double per_pattern_low, per_pattern_high;  // worker bytes per pattern
  };
  const Case cases[] = {
      {20000, 3, 6, 160, 175},  // the benchmark's shape
      {500, 2, 12, 185, 200},
      {100, 10, 4, 130, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.N << ", " << c.K << ", " << c.J);
    const exact::Shape s = shape_of(c.N, c.K, c.J);
    const double per_pattern = exact::worker_bytes(s) / static_cast<double>(s.n_pattern);
    EXPECT_GT(per_pattern, c.per_pattern_low);
    EXPECT_LT(per_pattern, c.per_pattern_high);
    // The kept table is N * K^J doubles on top of the rest.
    EXPECT_EQ(exact::fixed_bytes(s, Order::ExpectationFirst, true) - exact::fixed_bytes(s, Order::ExpectationFirst, false),
              static_cast<double>(s.table_entries()) * 8.0);
    // The per-subject sums alone are N * (K + 3 J K) doubles.
    EXPECT_GT(exact::fixed_bytes(s, Order::ExpectationFirst, false), 8.0 * c.N * (c.K + 3.0 * c.J * c.K));
  }
}

// The maximisation-first order holds two more likelihood vectors (those of
// the next pass) than the expectation-first one; the plan takes both from here.
TEST(EngineMemory, TheMaximisationFirstOrderHoldsTwoMoreLikelihoodVectors) {
  for (std::size_t N : {1u, 700u, 20000u}) {
    const exact::Shape s = shape_of(N, 3, 5);
    EXPECT_EQ(exact::fixed_bytes(s, Order::MaximisationFirst, false) -
                  exact::fixed_bytes(s, Order::ExpectationFirst, false),
              2.0 * 8.0 * static_cast<double>(N));
  }
}

TEST(EngineMemory, SizesBeyondSixtyFourBitsDoNotWrap) {
  // 2^40 subjects of 3^25 patterns: the table alone is about 2^82 bytes.
  const exact::Shape s = shape_of(std::size_t{1} << 40, 3, 25);
  const double table = exact::fixed_bytes(s, Order::ExpectationFirst, true);
  EXPECT_TRUE(std::isfinite(table));
  EXPECT_GT(table, 0x1p80);
  EXPECT_GT(exact::worker_bytes(s), 0x1p40);
}

}  // namespace
}  // namespace exlatent::testing
