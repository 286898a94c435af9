// exlatent fit, reading: the table as it streams in and the --start file.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "errors.hpp"
#include "fit_steps.hpp"
#include "input.hpp"
#include "params_file.hpp"

namespace exlatent::cli {
namespace {

// Reading's progress on standard error, once a second: bytes and rows.
class ReadingLine {
 public:
  ReadingLine(std::string name, std::uint64_t expected) : name_(std::move(name)), expected_(expected) {}
  void operator()(std::uint64_t bytes, std::size_t rows) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ += std::chrono::seconds(1);
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    char share[32] = "";
    if (expected_ > 0 && bytes <= expected_)
      std::snprintf(share, sizeof share, " (%.0f%%)", 100.0 * double(bytes) / double(expected_));
    std::fprintf(stderr, "reading %s: %.1f MB%s, %zu rows, %.1f s\n", name_.c_str(), double(bytes) / 1e6, share,
                 rows, elapsed);
  }

 private:
  std::string name_;
  std::uint64_t expected_;
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_ = begin_ + std::chrono::seconds(1);
};

// The table as it streams in: memory for the table, never for the file.
// Missing cells are read as such where the numerics take them.
Table load_table(const std::string& path, const ReadOptions& read, bool missing_allowed, bool progress,
                 unsigned threads) {
  const std::string name = display_name(path);
  Input input(path);
  LineReader lines(input.reader());
  ReadHooks hooks;
  hooks.expected_bytes = input.expected_bytes();
  // A plain file's rows are parsed side by side; gzip data come no faster
  // than one thread inflates them.
  // Under an address-space limit the reader's threads (their stacks, the
  // pieces they parse, their allocator arenas) would take room that the
  // memory plan, made once the table's size is known, grants the fit: there
  // the rows are parsed on one thread.
  if (!input.compressed() && !address_space_limited()) hooks.threads = threads != 0 ? threads : available_cpus();
  if (progress) hooks.progress = ReadingLine(name, input.expected_bytes());
  try {
    return parse_table(lines, read, missing_allowed, hooks);
  } catch (const TableError& e) {
    std::string where = name;
    if (e.line > 0) where += ":" + std::to_string(e.line);
    if (e.line > 0 && e.column > 0) where += ":" + std::to_string(e.column);
    throw DataError(where + ": " + e.what());
  }
}

}  // namespace

bool address_space_limited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool shows_progress(const FitSettings& s) { return !s.quiet && (s.progress || ::isatty(STDERR_FILENO)); }

FitInputs read_inputs(const FitSettings& s) {
  FitInputs in;
  const bool missing_allowed = s.numerics == Numerics::Factorised && s.read.missing == MissingCells::Integrate;
  in.table = load_table(s.data, s.read, missing_allowed, shows_progress(s), s.threads);
  in.data_name = display_name(s.data);
  for (const std::string& note : in.table.notes) std::fprintf(stderr, "exlatent: %s: %s\n", in.data_name.c_str(), note.c_str());
  if (!s.start.empty()) in.start_file = read_params_file(s.start);
  return in;
}

}  // namespace exlatent::cli
