/*
 * Turns doubles and strings into text for the outputs. Numbers are written either in shortest
 * round-trip form, where real_text wraps append_real, or with fixed decimals. Strings are made fit
 * for XML by a byte-wise UTF-8 check, or for tab-separated cells by blanking separators.
 */
#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace exlatent::cli {

void append_real(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Inf" : "-Inf";
  } else {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
    (void)ec;  // 32 characters always hold the shortest form of a double
    out.append(buffer, end);
  }
}

std::string real_text(double x) {
  std::string out;
  append_real(out, x);
  return out;
}

std::string fixed_text(double x, int digits) {
  // The largest double has 309 integer digits, so with sign, point and terminator up to 200
  // decimals fit; snprintf cuts anything longer.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, x);
  return buffer;
}

std::string xml_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Tab and line breaks are below 0x20, so they become '?' too.
        default: out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Length and lowest code point of a UTF-8 sequence led by c.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // 0xF5 and up also pass the c >= 0xE0 test above.
    if (c >= 0xF5) len = 0;
    bool valid = len > 0 && i + len <= s.size();
    std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
      const std::uint32_t lowest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      valid = cp >= lowest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
              cp != 0xFFFE && cp != 0xFFFF;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skip one byte only, so that a markup character after a broken lead byte is still escaped.
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string tsv_cell(std::string_view s) {
  std::string out(s);
  // One for one: "\r\n" gives two spaces.
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace exlatent::cli
