// Text forms of the outputs: numbers that read back exactly, and names that
// cannot break an XML document.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include "text.hpp"

namespace exlatent::cli {
namespace {

TEST(Text, RealsReadBackToTheSameBits) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    const std::string s = real_text(x);
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
  }
  EXPECT_EQ(real_text(std::nan("")), "NaN");
  EXPECT_EQ(real_text(-HUGE_VAL), "-Inf");
}

TEST(Text, XmlTextKeepsUtf8AndReplacesWhatXmlForbids) {
  EXPECT_EQ(xml_text("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(xml_text("\xC3\xA9tude \xE2\x82\xAC \xF0\x9F\x98\x80"), "\xC3\xA9tude \xE2\x82\xAC \xF0\x9F\x98\x80");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"\x01\x7f", "??"},
      {"\xff\xfe", "??"},
      {"\xC3", "?"},                 // cut short
      {"\xC0\xAF", "??"},            // overlong
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xEF\xBF\xBE", "???"},       // U+FFFE
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
  };
  for (const auto& [in, out] : bad) EXPECT_EQ(xml_text(in), out);
}

}  // namespace
}  // namespace exlatent::cli
