// The command's table reader alone on one file, as `exlatent fit` reads it:
// the median of several reads, in MB of text per second, on THREADS parsing
// threads (default 1).
//
//   read_table FILE [REPEATS] [THREADS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "input.hpp"
#include "table.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_table FILE [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const unsigned threads = argc > 3 ? unsigned(std::atoi(argv[3])) : 1;
  std::vector<double> seconds;
  std::uint64_t bytes = 0;
  std::size_t rows = 0, dims = 0;
  try {
    for (int r = 0; r < repeats; ++r) {
      const auto begin = std::chrono::steady_clock::now();
      exlatent::cli::Input input(argv[1]);
      exlatent::cli::LineReader lines(input.reader());
      exlatent::cli::ReadHooks hooks;
      hooks.expected_bytes = input.expected_bytes();
      hooks.threads = threads;
      const exlatent::cli::Table t = exlatent::cli::parse_table(lines, exlatent::cli::ReadOptions{}, true, hooks);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      bytes = lines.bytes();
      rows = t.n_subjects;
      dims = t.n_dims;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read_table: %s\n", e.what());
    return 1;
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("%s: %zu rows x %zu dimensions, %.1f MB of text: median %.3f s of %d reads, %.0f MB/s\n", argv[1], rows,
              dims, double(bytes) / 1e6, median, repeats, double(bytes) / 1e6 / median);
  return 0;
}
