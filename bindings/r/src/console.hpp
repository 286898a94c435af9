// R's console as the output of a fit, and the test for an interrupt, both
// safe to use while C++ frames are on the stack: every call into R runs
// inside R_ToplevelExec, so that an error or an interrupt in it returns here
// instead of jumping over those frames.
#pragma once

#include <cstddef>
#include <cstdio>

namespace exlatent_r {

// Writes n bytes on R's console (Rprintf). False if R raised an error or an
// interrupt while printing.
bool console_write(const char* text, std::size_t n) noexcept;

// True if the user has asked for an interrupt (R_CheckUserInterrupt would
// jump). R's own handling of it has then run; the caller ends its work,
// unwinds, and raises R's interrupt condition from R code.
bool interrupt_pending() noexcept;

// A temporary file that the library writes a trace to; pump() copies what
// has been written since the last call to R's console. Called on R's thread
// only, while the library is not writing (between likelihood passes, or once
// the fit is over).
class ConsoleStream {
 public:
  ConsoleStream() noexcept;
  ~ConsoleStream();
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  std::FILE* stream() const noexcept { return file_; }
  // False if printing was interrupted.
  bool pump() noexcept;

 private:
  std::FILE* file_;
  long copied_ = 0;
};

}  // namespace exlatent_r
