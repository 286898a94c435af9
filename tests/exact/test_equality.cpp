// The engine against the literal composition of the building blocks: every
// output bit and every trace byte, in both orders and both modes.
#include <tuple>
#include <utility>

#include "exact/fixture.hpp"

namespace exlatent::testing {
namespace {



struct Case {
  int K, J, N;
  bool degenerate;
  int max_iter = 3;
  double tol = 0.0;
};

void compare(const Case& c, Order order, int constrain, std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "K=" << c.K << " J=" << c.J << " N=" << c.N
                                    << " degenerate=" << c.degenerate << " constrain=" << constrain
                                    << " order=" << static_cast<int>(order) << " max_iter="
                                    << c.max_iter << " tol=" << c.tol << " seed=" << seed);
  HostFit start = random_fit(seed, c.N, c.K, c.J, c.degenerate);
  start.constrain = constrain;
  start.max_iter = c.max_iter;
  start.tol = c.tol;
  if (order == Order::MaximisationFirst) random_table(start, seed + 1);
  HostFit reference = start, engine = start;
  run(reference, order, reference::numerics());
  run(engine, order, exact::numerics());
  ASSERT_GE(reference.converged, 0) << "the fixture was rejected";
  expect_same_fit(reference, engine);
}

class EngineEquality : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(EngineEquality, BothOrdersBothModes) {
  const auto [K, J] = GetParam();
  // N = 9 leaves a block of lanes partly filled.
  const Case c{K, J, 9, false};
  for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
    for (int constrain : {1, 0}) compare(c, order, constrain, 100 * K + J);
}

TEST_P(EngineEquality, DegenerateSubjects) {
  const auto [K, J] = GetParam();
  const Case c{K, J, 11, true};
  for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
    for (int constrain : {2, -1}) compare(c, order, constrain, 7 + 100 * K + J);
}

// How a fit ends decides which table the host gets back: none (no
// iteration), the cap, the convergence test (after the closing likelihood
// pass has made the next table, which must not be what the host sees).
TEST(EngineEquality, EveryEnding) {
  for (const auto& [max_iter, tol] : {std::pair{0, 0.0}, {1, 0.0}, {50, 1e-3}, {8, 1e300}})
    for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
      for (int constrain : {1, 0}) {
        Case c{3, 3, 14, false, max_iter, tol};
        compare(c, order, constrain, 55);
      }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EngineEquality,
                         ::testing::Combine(::testing::Values(2, 3, 4),
                                            ::testing::Values(2, 3, 4, 5, 6)));

}  // namespace
}  // namespace exlatent::testing
