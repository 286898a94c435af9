// The engine's account of its own memory, which the API plans a fit with.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.hpp"

namespace exlatent::testing {
namespace {

engine::Shape shape_of(std::size_t N, std::size_t K, std::size_t J) {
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
    const engine::Shape s = shape_of(c.N, c.K, c.J);
    const double per_pattern = engine::worker_bytes(s) / static_cast<double>(s.n_pattern);
    EXPECT_GT(per_pattern, c.per_pattern_low);
    EXPECT_LT(per_pattern, c.per_pattern_high);
    // The kept table is N * K^J doubles on top of the rest.
    EXPECT_EQ(engine::fixed_bytes(s, true) - engine::fixed_bytes(s, false),
              static_cast<double>(s.table_entries()) * 8.0);
    // The per-subject sums alone are N * (K + 3 J K) doubles.
    EXPECT_GT(engine::fixed_bytes(s, false), 8.0 * c.N * (c.K + 3.0 * c.J * c.K));
  }
}

TEST(EngineMemory, SizesBeyondSixtyFourBitsDoNotWrap) {
  // 2^40 subjects of 3^25 patterns: the table alone is about 2^82 bytes.
  const engine::Shape s = shape_of(std::size_t{1} << 40, 3, 25);
  const double table = engine::fixed_bytes(s, true);
  EXPECT_TRUE(std::isfinite(table));
  EXPECT_GT(table, 0x1p80);
  EXPECT_GT(engine::worker_bytes(s), 0x1p40);
}

}  // namespace
}  // namespace exlatent::testing
