#include "console.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace exlatent_r {

namespace {

struct Text {
  const char* data;
  std::size_t size;
};

void print_text(void* p) {
  const Text* t = static_cast<const Text*>(p);
  // In pieces, so that no piece is longer than an int and R formats none
  // of them.
  constexpr std::size_t kPiece = 1 << 14;
  for (std::size_t at = 0; at < t->size; at += kPiece)
    Rprintf("%.*s", static_cast<int>(std::min(kPiece, t->size - at)), t->data + at);
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

bool console_write(const char* text, std::size_t n) noexcept {
  if (n == 0) return true;
  Text t{text, n};
  return R_ToplevelExec(print_text, &t) == TRUE;
}

bool interrupt_pending() noexcept { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

ConsoleStream::ConsoleStream() noexcept : file_(std::tmpfile()) {}

ConsoleStream::~ConsoleStream() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ConsoleStream::pump() noexcept {
  if (file_ == nullptr) return true;
  if (std::fflush(file_) != 0) return true;
  const long end = std::ftell(file_);
  if (end <= copied_) return true;
  bool printed = true;
  if (std::fseek(file_, copied_, SEEK_SET) == 0) {
    char buffer[1 << 14];
    while (printed && copied_ < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<long>(end - copied_, sizeof buffer));
      const std::size_t got = std::fread(buffer, 1, want, file_);
      if (got == 0) break;
      copied_ += static_cast<long>(got);
      printed = console_write(buffer, got);
    }
  }
  std::fseek(file_, 0, SEEK_END);
  return printed;
}

}  // namespace exlatent_r

// The exported drivers' trace in this package: R's console, not standard
// output. These define the two functions that src/exports/driver_trace.hpp
// of the library declares (the package compiles them in place of the
// library's driver_trace.cpp), with the same signatures.
namespace exlatent::exports {

namespace {
exlatent_r::ConsoleStream* driver_console = nullptr;
}

std::FILE* open_driver_trace() noexcept {
  // The drivers run on R's thread, one call at a time.
  delete driver_console;
  driver_console = new (std::nothrow) exlatent_r::ConsoleStream();
  if (driver_console == nullptr || driver_console->stream() == nullptr) {
    static const char note[] = "exlatent: no temporary file for the trace; it is not printed\n";
    exlatent_r::console_write(note, sizeof note - 1);
    return nullptr;
  }
  return driver_console->stream();
}

void close_driver_trace(std::FILE*) noexcept {
  if (driver_console == nullptr) return;
  driver_console->pump();
  delete driver_console;
  driver_console = nullptr;
}

}  // namespace exlatent::exports
