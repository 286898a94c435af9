// The memory checks of the C++ API: a single posterior row must fit in the
// machine's memory even when the table is streamed, whatever the size of K^J.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

struct RowCase {
  const char* name;
  std::size_t K, J;
  const char* message;  // nullptr: the row fits
};

class RowMemory : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowMemory, IsRefusedOnlyBeyondTheMachine) {
  const RowCase& c = GetParam();
  if (c.message == nullptr) {
    EXPECT_NO_THROW(check_row_memory(c.K, c.J));
    return;
  }
  try {
    check_row_memory(c.K, c.J);
    FAIL() << "no ResourceError";
  } catch (const ResourceError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

const RowCase kRows[] = {
    {"small", 3, 4, nullptr},
    // 3^30 doubles are 8 PB; 10^20 patterns and 3^5000 overflow 64 bits.
    {"beyond_the_machine", 3, 30,
     "K^J = 3^30 patterns need 1534008 GiB for a single subject's posterior row"},
    {"beyond_64_bits", 100000, 4, "K^J = 100000^4 patterns need 7.45e+11 GiB"},
    {"beyond_a_double", 3, 5000, "K^J = 3^5000 patterns need more than 1e299 GiB"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RowMemory, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A streamed fit holds rows too: fit() refuses it up front rather than
// failing to allocate.
TEST(RowMemory, AStreamedFitIsRefusedUpFront) {
  const std::size_t J = 30, N = 2;
  Params start;
  start.pi_diag = {0.3, 0.3, 0.3};
  start.delta = 1e-16;
  start.mu.assign(J * 3, 0.0);
  start.sigma2.assign(J * 3, 1.0);
  const std::vector<double> values(N * J, 0.5);
  FitOptions o;
  o.keep_posterior = false;
  EXPECT_THROW(fit({values, N, J}, start, o), ResourceError);
  EXPECT_THROW(posterior({values, N, J}, start), ResourceError);
}

}  // namespace
}  // namespace exlatent::testing
