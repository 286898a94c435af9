// Both drivers in both modes against traces and results derived by the
// independent model in tests/reference (see tests/data/README.md): the trace
// byte for byte, the returned values bit for bit.
#include <gtest/gtest.h>

#include <string>

#include "support/fit_case.hpp"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

const std::string kData = EXLATENT_TEST_DATA_DIR;

// For cases marked "nan_sign any": every NaN spelled and stored alike.
std::string without_nan_sign(std::string text) {
  // Only the minus sign is erased, so each round leaves one "-nan" fewer and the loop ends.
  for (std::size_t at; (at = text.find("-nan")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// A NaN has all exponent bits set and a nonzero fraction. Only its sign bit is cleared, so
// 0xfff8000000000000 becomes 0x7ff8000000000000, while an infinity, whose fraction is zero, keeps
// its sign.
std::vector<std::uint64_t> without_nan_sign(std::vector<std::uint64_t> bits) {
  for (auto& b : bits)
    if ((b & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (b & 0xfffffffffffffULL) != 0)
      b &= 0x7fffffffffffffffULL;
  return bits;
}

class DriverFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(DriverFixture, TraceAndResultsMatchTheReferenceModel) {
  const std::string base = kData + "/" + GetParam();
  FitCase c = read_fit_case(base + ".in");
  // The presence of the field is what counts; its value is not looked at.
  const bool any_nan_sign = read_fields(base + ".in").count("nan_sign") > 0;
  auto text = [&](std::string t) { return any_nan_sign ? without_nan_sign(std::move(t)) : t; };
  auto bits = [&](std::vector<std::uint64_t> b) {
    return any_nan_sign ? without_nan_sign(std::move(b)) : b;
  };

  // This has to come first: run() returns the trace and leaves in c the results compared below.
  EXPECT_EQ(text(c.run()), text(read_text(base + ".trace")));

  const auto expected = read_fields(base + ".out");
  EXPECT_EQ(c.converged, std::stoi(expected.at("converged").at(0)));
  // Expected doubles are stored as hex words of their bits, so no decimal conversion can blur the
  // comparison.
  EXPECT_EQ(bits({bits_of(c.loglik)}), bits(hex_words(expected.at("loglik"))));
  EXPECT_EQ(bits({bits_of(c.delta)}), bits(hex_words(expected.at("delta"))));
  EXPECT_EQ(bits(bits_of(c.pi_diag)), bits(hex_words(expected.at("pi_diag"))));
  EXPECT_EQ(bits(bits_of(c.mu)), bits(hex_words(expected.at("mu"))));
  EXPECT_EQ(bits(bits_of(c.sigma2)), bits(hex_words(expected.at("sigma2"))));
  EXPECT_EQ(bits(bits_of(c.ez)), bits(hex_words(expected.at("ez"))));
}

// Each name stands for three files in the data directory: .in, .trace and .out.
INSTANTIATE_TEST_SUITE_P(BothDriversBothModes, DriverFixture,
                         ::testing::Values("fit_e_constrained", "fit_e_unconstrained",
                                           "fit_e_degenerate", "fit_me_constrained",
                                           "fit_me_unconstrained", "fit_me_converges"));

}  // namespace
