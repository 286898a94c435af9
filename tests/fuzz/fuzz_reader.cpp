// The command's readers on arbitrary bytes: the data table (gzip-compressed
// or not) and the starting parameters. Each either refuses the input with
// its own error, naming a place inside it, or returns a value whose parts
// fit together; no other exception, no crash, no hang.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "input.hpp"
#include "params_file.hpp"
#include "table.hpp"

namespace {

bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

void check_table(std::string_view text) {
  exlatent::cli::Table t;
  try {
    t = exlatent::cli::parse_table(text);
  } catch (const exlatent::cli::TableError& e) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(e.line <= lines);
    FUZZ_CHECK(std::string(e.what()).size() > 0);
    return;
  }
  FUZZ_CHECK(t.n_subjects >= 1 && t.n_dims >= 1);
  FUZZ_CHECK(t.values.size() == t.n_subjects * t.n_dims);
  FUZZ_CHECK(t.dim_names.size() == t.n_dims);
  FUZZ_CHECK(t.ids.empty() || t.ids.size() == t.n_subjects);
  FUZZ_CHECK(t.truth.empty() || t.truth.size() == t.n_subjects);
  FUZZ_CHECK(t.lines.size() == t.n_subjects);
  FUZZ_CHECK(std::is_sorted(t.lines.begin(), t.lines.end()) && t.lines.front() >= 2);
  FUZZ_CHECK(std::all_of(t.values.begin(), t.values.end(), [](double v) { return std::isfinite(v); }));
  // Names of subjects end up in messages and outputs: one printable line.
  for (std::size_t s = 0; s < t.n_subjects; s += 1 + t.n_subjects / 8)
    FUZZ_CHECK(printable(t.subject_name(s)));
}

void check_params(std::string_view text) {
  exlatent::Params p;
  try {
    p = exlatent::cli::parse_params(text, "params.json");
  } catch (const exlatent::cli::DataError&) {
    return;
  }
  const std::size_t K = p.n_classes();
  FUZZ_CHECK(K >= 2 && p.mu.size() % K == 0 && p.mu.size() / K >= 2);
  FUZZ_CHECK(p.sigma2.size() == p.mu.size());
  FUZZ_CHECK(std::isfinite(p.delta));
  for (std::size_t i = 0; i < p.mu.size(); ++i)
    FUZZ_CHECK(std::isfinite(p.mu[i]) && std::isfinite(p.sigma2[i]) && p.sigma2[i] > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(printable(exlatent::cli::quote_cell(bytes)));
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    std::string text;
    try {
      text = exlatent::cli::gunzip(bytes, "data.tsv.gz");
    } catch (const exlatent::cli::DataError&) {
      return 0;
    }
    check_table(text);
    return 0;
  }
  check_table(bytes);
  check_params(bytes);
  return 0;
}
