// The trace of a fit: eleven kinds of line, byte for byte as printf writes
// them with the format strings below. Lines are gathered in a buffer and
// handed to the stream with fwrite, so they interleave with a host's own
// stdio output in call order.
//
// A write that fails (a short fwrite: a full disk, a stream not open for
// writing) is remembered with its errno, and the lines after it are still
// handed over as before: the exported drivers have no way to report it and
// write what they always wrote; the C++ API asks failed() after finish().
#pragma once

#include <cstddef>
#include <cstdio>

#include "steps/trace_numbers.hpp"

namespace exlatent::steps {

class Trace {
 public:
  // A null stream discards every line.
  explicit Trace(std::FILE* out) : out_(out) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace() { flush(); }

  bool enabled() const { return out_ != nullptr; }

  // Each line as printf would write it. Constrained mode writes the starting
  // log-likelihood, then per iteration its counter, the weights, their total
  // and delta; the detailed trace of unconstrained mode writes every
  // subject's likelihood, the weights and every cell update with its
  // per-subject sums. Both end with the final report: the weights, delta and
  // every cell's mean and variance.
  // clang-format off
  void starting_loglik(double loglik) { real_line(loglik); }                    // "%lf \n"
  void iteration(int counter) { int_line(counter); }                            // "%d \n"
  void subject_likelihood(int s, double lik, double log_lik);                   // "%d %lf %lf \n"
  void weight(int k, double pi) { int_real_line(k, pi); }                       // "%d %lf \n"
  void weight_total(double total) { real_line(total); }                         // "%lf \n"
  void delta(double delta) { real_line(delta); }                                // "%lf \n"
  void subject_cell(int j, int k, int s, double numerator, double denominator); // "%d %d %d %lf %lf\n"
  void cell(int j, int k, double num, double den, double value);                // "%d %d %lf %lf %lf \n"
  void cell_report(int i, double mu, double sigma2);                            // "%d %lf %lf \n"
  // clang-format on

  void flush();
  // flush(), then fflush of the stream itself and its error indicator: a
  // write the stream held in its own buffer fails only here.
  void finish();
  // A write of this trace failed; error() is its errno (0 if none was set).
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  // The longest line (a cell update: two integers, three reals, five
  // separators) always fits after the fill level at which a line end flushes.
  // The buffer lives in the object, so writing the trace never allocates.
  static constexpr std::size_t kLongestLine =
      2 * (kDecimalMaxChars + 1) + 3 * (kFixed6MaxChars + 1);
  static constexpr std::size_t kFlushAt = std::size_t{1} << 14;

  void real_line(double v);
  void int_line(int v);
  void int_real_line(int i, double v);
  void put_int(int v) { end_ = write_decimal(end_, v); }
  void put_real(double v) { end_ = write_fixed6(end_, v); }  // "%lf"
  void put_char(char c) { *end_++ = c; }
  void end_line();

  std::FILE* out_;
  char buffer_[kFlushAt + kLongestLine];
  char* end_ = buffer_;
  bool failed_ = false;
  int error_ = 0;

  void note_failure();
};

}  // namespace exlatent::steps
