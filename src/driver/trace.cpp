/*
 * Formats trace lines into a memory buffer and hands it to the stream in large blocks. Without a
 * stream the line methods return before formatting anything. Otherwise they append their fields,
 * and end_line() flushes once the threshold is reached; a shorter remainder waits for an explicit
 * flush().
 */
#include "driver/trace.hpp"

#include <cstdio>

namespace exlatent::driver {

namespace {
constexpr std::size_t kFlushAt = 1 << 16;
// No line is longer: T8 has two ints and three doubles, and "%lf" of the
// largest double has 317 characters.
constexpr std::size_t kLongestLine = 1024;
}  // namespace

Trace::Trace(std::FILE* out) : out_(out) {
  // The size is tested only at line ends, so the buffer may hold 65535 bytes and then take one
  // more line; the extra room avoids a reallocation there.
  if (out_ != nullptr) buffer_.reserve(kFlushAt + kLongestLine);
}

void Trace::put_int(int v) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", v);
  buffer_.append(text, static_cast<std::size_t>(n));
}

void Trace::put_real(double v) {
  char text[512];
  // snprintf returns the full length even when it truncates, so the array must hold the longest
  // value and its terminator.
  const int n = std::snprintf(text, sizeof text, "%lf", v);
  buffer_.append(text, static_cast<std::size_t>(n));
}

void Trace::end_line() {
  buffer_.push_back('\n');
  if (buffer_.size() >= kFlushAt) flush();
}

void Trace::flush() {
  if (out_ != nullptr && !buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  buffer_.clear();
}

void Trace::real_line(double v) {
  if (!out_) return;
  put_real(v);
  put_char(' ');
  end_line();
}

void Trace::int_line(int v) {
  if (!out_) return;
  put_int(v);
  put_char(' ');
  end_line();
}

void Trace::int_real_line(int i, double v) {
  if (!out_) return;
  put_int(i);
  put_char(' ');
  put_real(v);
  put_char(' ');
  end_line();
}

void Trace::subject_likelihood(int s, double lik, double log_lik) {
  if (!out_) return;
  put_int(s);
  put_char(' ');
  put_real(lik);
  put_char(' ');
  put_real(log_lik);
  put_char(' ');
  end_line();
}

void Trace::subject_cell(int j, int k, int s, double numerator, double denominator) {
  if (!out_) return;
  put_int(j);
  put_char(' ');
  put_int(k);
  put_char(' ');
  put_int(s);
  put_char(' ');
  put_real(numerator);
  put_char(' ');
  put_real(denominator);
  end_line();  // the one line with no space before its newline
}

void Trace::cell(int j, int k, double a, double b, double value) {
  if (!out_) return;
  put_int(j);
  put_char(' ');
  put_int(k);
  put_char(' ');
  put_real(a);
  put_char(' ');
  put_real(b);
  put_char(' ');
  put_real(value);
  put_char(' ');
  end_line();
}

// Borrows the layout of an int and two reals, each followed by a space; the values here are not
// likelihoods.
void Trace::cell_report(int i, double mu, double sigma2) { subject_likelihood(i, mu, sigma2); }

}  // namespace exlatent::driver
