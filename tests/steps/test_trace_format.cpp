// The trace's number text against the C library's own printf: every double
// class, the rounding ties, and every line kind written through Trace.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "steps/trace_numbers.hpp"
#include "steps/trace.hpp"

namespace {

using exlatent::steps::write_decimal;
using exlatent::steps::write_fixed6;

// Checks the trace's number writers byte for byte against the C library's own formatting. Each
// Fixed6 test builds a list of values, formats every one both ways and counts the differences,
// while the TraceLines tests send the same arguments through a Trace and through fprintf into two
// memory streams and compare the whole texts. The real-number lists are mostly widened with both
// signs and close neighbours first, since errors gather around rounding boundaries. The generators
// have fixed seeds, so a failing engine draw can be repeated.
std::string fast_text(double v) {
  char text[exlatent::steps::kFixed6MaxChars + 1];
  return {text, write_fixed6(text, v)};
}

// The longest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals, 317
// characters in all, so 512 leaves room and n is never a truncated length.
std::string printf_text(double v) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, "%lf", v);
  return {text, static_cast<std::size_t>(n)};
}

// Compares every value and names the first few that differ by their bits.
void expect_printf_bytes(const std::vector<double>& values, const char* what) {
  int mismatches = 0;
  for (const double v : values) {
    const std::string expected = printf_text(v);
    const std::string got = fast_text(v);
    // The counter moves only when the texts differ, because && stops early; every mismatch is
    // counted but only the first five are printed, which keeps a broad failure readable.
    if (got != expected && ++mismatches <= 5) {
      ADD_FAILURE() << what << ": bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v)
                    << " printf \"" << expected << "\" got \"" << got << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0) << what << ": " << values.size() << " values";
}

// Reaches values that have no plain literal, such as a NaN with a chosen payload or the largest
// subnormal.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Each value with its neighbours one and two ulps away on both sides.
std::vector<double> with_neighbours(const std::vector<double>& centres) {
  std::vector<double> out;
  for (double v : centres) {
    // Both walks start at the centre and go outwards, so each centre yields five values. A NaN
    // stays NaN, and infinity stepped towards itself stays infinity.
    double down = v, up = v;
    out.push_back(v);
    for (int step = 0; step < 2; ++step) {
      down = std::nextafter(down, -INFINITY);
      up = std::nextafter(up, INFINITY);
      out.push_back(down);
      out.push_back(up);
    }
  }
  return out;
}

std::vector<double> both_signs(std::vector<double> values) {
  // The count is taken before the loop because push_back grows the vector; testing against size()
  // would never end. Negation also flips the sign of zeros, which print differently.
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) values.push_back(-values[i]);
  return values;
}

TEST(Fixed6, EdgeValuesAsPrintf) {
  EXPECT_EQ(fast_text(-0.0), "-0.000000");
  // The value rounds to zero but keeps its sign, as printf does.
  EXPECT_EQ(fast_text(-1e-9), "-0.000000");
  // 0.0078125 is 1/128 exactly, halfway between 0.007812 and 0.007813, and the tie goes to the
  // even last digit.
  EXPECT_EQ(fast_text(0.0078125), "0.007812");
  EXPECT_EQ(fast_text(-NAN), "-nan");
  const std::vector<double> edge_values = {
      0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN,
      from_bits(0x7ff0000000000001), from_bits(0xfff0000000000001),  // signalling NaNs
      from_bits(0x7ff8dead0000beef), from_bits(0xfffc000000000000),  // payloads
      from_bits(0x7fffffffffffffff), from_bits(0xffffffffffffffff),
      DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN,
      from_bits(0x000fffffffffffff), 1.0, -1.0, 0.5, 1e17, 1e22, 1e23, 1e300,
      0x1p53, 0x1p63, 0x1p64, 0x1p74, 0x1p75, 0x1p127, 0x1p128, 0x1p1023,
      0x1p-20, 0x1p-21, 0x1p-22, 0x1p-74, 0x1p-75, 0x1p-1022,
      5e-7, 4.9999999999999998e-7, 1.5e-6, 2.5e-6, 0.9999995, 9.9999995, 999999.9999995,
      9007199254740991.5, 4503599627370495.5};
  expect_printf_bytes(with_neighbours(both_signs(edge_values)), "edge values");
}

// An exact tie at six decimals is an odd multiple of 2^-7; near-ties are
// dyadic fractions k / 2^n and the nearest doubles to decimal "x.xxxxxx5".
TEST(Fixed6, RoundingTiesAndNearTiesAsPrintf) {
  std::mt19937_64 random(20261222);
  std::vector<double> centres;
  // Odd u over 128 gives 0.0078125, 0.0234375 and so on up to 31.9921875, each with a seventh and
  // last decimal of 5.
  for (std::uint64_t u = 1; u < 4096; u += 2) centres.push_back(static_cast<double>(u) / 128);
  for (int i = 0; i < 20000; ++i) {
    // A shift of 11 to 50 leaves at most 53 bits, so the conversion to double and the division by
    // 128 are both exact and the value remains a true tie.
    const std::uint64_t odd = (random() >> (11 + random() % 40)) | 1;
    centres.push_back(static_cast<double>(odd) / 128);
  }
  for (int n = 1; n <= 80; ++n) {
    for (int i = 0; i < 200; ++i) {
      // At most 53 bits survive the shift, so k / 2^n is exact for every n up to 80.
      const std::uint64_t k = random() >> (11 + random() % 50);
      centres.push_back(std::ldexp(static_cast<double>(k), -n));
    }
  }
  char decimal[64];
  for (int i = 0; i < 20000; ++i) {
    const int digits = static_cast<int>(random() % 12);
    const std::uint64_t whole = digits == 0 ? 0 : random() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    // Builds text such as 12.3456785; strtod then returns the nearest double, which usually lies
    // slightly above or below the decimal tie and must round accordingly.
    std::snprintf(decimal, sizeof decimal, "%llu.%06llu5", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(random() % 1000000));
    centres.push_back(std::strtod(decimal, nullptr));
  }
  expect_printf_bytes(with_neighbours(both_signs(centres)), "ties and near-ties");
}

TEST(Fixed6, IntegersNearPowersAsPrintf) {
  std::vector<double> centres;
  for (int p = 0; p <= 30; ++p) {
    const double power = std::pow(10.0, p);
    for (int d = -3; d <= 3; ++d) centres.push_back(power + d);
    // Sits half a unit of the sixth decimal below the power, where rounding up must carry through
    // every nine: 1 - 5e-7 is 0.9999995.
    centres.push_back(power - 5e-7);
    centres.push_back(power * (1 - 5e-17));
  }
  for (int p = 0; p <= 1023; ++p) centres.push_back(std::ldexp(1.0, p));
  // Runs down to 2^-1074, the smallest subnormal, whose neighbour towards zero is zero itself.
  for (int p = 1; p <= 1074; ++p) centres.push_back(std::ldexp(1.0, -p));
  expect_printf_bytes(with_neighbours(both_signs(centres)), "integers near powers of 10 and 2");
}

TEST(Fixed6, RandomDoublesAsPrintf) {
  std::mt19937_64 random(7);
  std::vector<double> values;
  // Every bit pattern alike: most of them are huge or tiny.
  for (int i = 0; i < 200000; ++i) values.push_back(from_bits(random()));
  // Random mantissas around the exponents where the integer and fraction
  // paths meet: 2^-80 .. 2^80.
  for (int i = 0; i < 1000000; ++i) {
    // The biased exponent falls in 943 to 1103, which is 2^-80 to 2^80.
    const std::uint64_t exponent = 1023 - 80 + random() % 161;
    // The mask keeps the sign and the 52 mantissa bits and clears the exponent field, so the
    // chosen exponent can be OR-ed in.
    values.push_back(from_bits((random() & 0x800fffffffffffff) | (exponent << 52)));
  }
  // What a fit traces: 1e-8 .. 1e8, both signs, uniform in the logarithm.
  std::uniform_real_distribution<double> decade(-8.0, 8.0);
  for (int i = 0; i < 1000000; ++i) {
    const double v = std::pow(10.0, decade(random));
    values.push_back(random() & 1 ? -v : v);
  }
  expect_printf_bytes(values, "random doubles");
}

TEST(Fixed6, IntegersAsPrintf) {
  std::vector<int> values = {0, 1, -1, 9, 10, 99, 100, -100, INT_MAX, INT_MIN, INT_MIN + 1};
  for (int p = 1; p < 10; ++p) {
    // Stops at 10^9, the largest power of ten an int holds, so power + 1 and its negation cannot
    // overflow.
    const int power = static_cast<int>(std::pow(10.0, p));
    for (const int v : {power - 1, power, power + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937 random(3);
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<int>(random()));
  int mismatches = 0;
  for (const int v : values) {
    // The longest int text, -2147483648, has 11 characters and fits with its terminator.
    char expected[16], got[16];
    const int n = std::snprintf(expected, sizeof expected, "%d", v);
    // The returned end bounds the text, so the comparison does not depend on a terminating null.
    char* end = write_decimal(got, v);
    if (std::string(got, end) != std::string(expected, static_cast<std::size_t>(n)) && ++mismatches <= 5)
      ADD_FAILURE() << v << " written as \"" << std::string(got, end) << "\"";
  }
  EXPECT_EQ(mismatches, 0);
}

// What a stream received, read back after it is closed.
class CapturedStream {
 public:
  CapturedStream() : stream_(open_memstream(&data_, &size_)) {}
  ~CapturedStream() { std::free(data_); }
  std::FILE* stream() { return stream_; }
  // Closing the stream brings data_ and size_ up to date, so they are read only afterwards. Call
  // this once per object, as a second call would close the stream again.
  std::string text() {
    std::fclose(stream_);
    return {data_, size_};
  }

 private:
  // These two must stay declared before stream_: members are initialised in declaration order, and
  // open_memstream is handed their addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

TEST(TraceLines, EveryKindAsPrintfWithItsFormat) {
  std::mt19937_64 random(11);
  std::vector<double> reals = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY, DBL_MAX, -DBL_MAX,
                               DBL_TRUE_MIN, -1e-9, 0.0078125, 1e17, -123456.7890125};
  std::uniform_real_distribution<double> decade(-8.0, 8.0);
  while (reals.size() < 3000) reals.push_back((random() & 1 ? -1 : 1) * std::pow(10.0, decade(random)));
  for (int i = 0; i < 300; ++i) reals.push_back(from_bits(random()));
  std::vector<int> ints = {0, -1, INT_MAX, INT_MIN};
  while (ints.size() < reals.size()) ints.push_back(static_cast<int>(random() % 2000) - 2);

  using exlatent::steps::Trace;
  // One line kind written two ways; both callables must take the same values for the same index.
  struct Kind {
    const char* name;
    std::function<void(Trace&, std::size_t)> through_trace;
    std::function<void(std::FILE*, std::size_t)> through_printf;
  };
  // Wrapping the index keeps i + 1 and i + 2 valid at the end of the list and lets the loops below
  // go round twice.
  const auto r = [&](std::size_t i) { return reals[i % reals.size()]; };
  const auto n = [&](std::size_t i) { return ints[i % ints.size()]; };
  // T7 alone has no space before its newline, which is also how kind_of tells it from T8, the
  // other kind with five fields.
  const std::vector<Kind> kinds = {
      {"T1", [&](Trace& t, std::size_t i) { t.starting_loglik(r(i)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%lf \n", r(i)); }},
      {"T2", [&](Trace& t, std::size_t i) { t.iteration(n(i)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d \n", n(i)); }},
      {"T3", [&](Trace& t, std::size_t i) { t.subject_likelihood(n(i), r(i), r(i + 1)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d %lf %lf \n", n(i), r(i), r(i + 1)); }},
      {"T4, T9", [&](Trace& t, std::size_t i) { t.weight(n(i), r(i)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d %lf \n", n(i), r(i)); }},
      {"T5", [&](Trace& t, std::size_t i) { t.weight_total(r(i)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%lf \n", r(i)); }},
      {"T6, T10", [&](Trace& t, std::size_t i) { t.delta(r(i)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%lf \n", r(i)); }},
      {"T7", [&](Trace& t, std::size_t i) { t.subject_cell(n(i), n(i + 1), n(i + 2), r(i), r(i + 1)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d %d %d %lf %lf\n", n(i), n(i + 1), n(i + 2), r(i), r(i + 1)); }},
      {"T8", [&](Trace& t, std::size_t i) { t.cell(n(i), n(i + 1), r(i), r(i + 1), r(i + 2)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d %d %lf %lf %lf \n", n(i), n(i + 1), r(i), r(i + 1), r(i + 2)); }},
      {"T11", [&](Trace& t, std::size_t i) { t.cell_report(n(i), r(i), r(i + 1)); },
       [&](std::FILE* f, std::size_t i) { std::fprintf(f, "%d %lf %lf \n", n(i), r(i), r(i + 1)); }},
  };
  // Enough lines that the buffer is handed on many times, some of them at
  // its fullest with the longest lines.
  for (const Kind& kind : kinds) {
    CapturedStream traced, printed;
    {
      // The inner scope destroys the Trace before text() closes the stream it writes to.
      Trace trace(traced.stream());
      for (std::size_t i = 0; i < 2 * reals.size(); ++i) kind.through_trace(trace, i);
    }
    for (std::size_t i = 0; i < 2 * reals.size(); ++i) kind.through_printf(printed.stream(), i);
    EXPECT_EQ(traced.text(), printed.text()) << kind.name;
  }
}

TEST(TraceLines, LongestLinesAcrossFlushes) {
  CapturedStream traced, printed;
  {
    exlatent::steps::Trace trace(traced.stream());
    // Each line has two 11-character integers, three 317-character reals, five spaces and a
    // newline: 979 bytes, or 195800 over the 200 lines.
    for (int i = 0; i < 200; ++i) trace.cell(INT_MIN, INT_MIN, -DBL_MAX, -DBL_MAX, -DBL_MAX);
  }
  for (int i = 0; i < 200; ++i)
    std::fprintf(printed.stream(), "%d %d %lf %lf %lf \n", INT_MIN, INT_MIN, -DBL_MAX, -DBL_MAX, -DBL_MAX);
  EXPECT_EQ(traced.text(), printed.text());
}

}  // namespace
