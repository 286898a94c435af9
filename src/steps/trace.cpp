/*
 * Builds trace lines in the object's buffer and hands them to the stream in blocks. Each line
 * method returns at once on a null stream; otherwise it appends its fields at end_ and closes
 * through end_line, which may flush. The first failure is kept for the caller to query after
 * finish.
 */
#include "steps/trace.hpp"

#include <cerrno>
#include <cstdio>

namespace exlatent::steps {

void Trace::end_line() {
  put_char('\n');
  // Fill is tested only here, since the put functions check no bounds: a longer kind of line needs
  // a larger kLongestLine.
  if (static_cast<std::size_t>(end_ - buffer_) >= kFlushAt) flush();
}

void Trace::note_failure() {
  if (!failed_) error_ = errno;
  failed_ = true;
}

void Trace::flush() {
  if (out_ != nullptr && end_ != buffer_) {
    const std::size_t size = static_cast<std::size_t>(end_ - buffer_);
    // Cleared so a stale errno is not recorded as this write's.
    errno = 0;
    if (std::fwrite(buffer_, 1, size, out_) != size) note_failure();
  }
  // Emptied even after a short write: the unwritten rest is dropped, not retried.
  end_ = buffer_;
}

void Trace::finish() {
  flush();
  if (out_ == nullptr) return;
  errno = 0;
  // ferror also catches an error already set on the stream, possibly by another writer.
  if (std::fflush(out_) != 0 || std::ferror(out_)) note_failure();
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

void Trace::cell(int j, int k, double num, double den, double value) {
  if (!out_) return;
  put_int(j);
  put_char(' ');
  put_int(k);
  put_char(' ');
  put_real(num);
  put_char(' ');
  put_real(den);
  put_char(' ');
  put_real(value);
  put_char(' ');
  end_line();
}

void Trace::cell_report(int i, double mu, double sigma2) { subject_likelihood(i, mu, sigma2); }

}  // namespace exlatent::steps
