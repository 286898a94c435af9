#include "table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <optional>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace exlatent::cli {
namespace {

constexpr std::string_view truth_header = "truth";

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// One cell of a line: its text without quotes, and whether it was quoted.
struct Cell {
  std::string_view text;
  bool quoted = false;
};

// Cells of one line at a time, in place: a cell's text points into the line
// (or, for a quoted cell with a doubled quote inside, into the scanner's own
// copy, until the next cell). With `whitespace`, runs of blanks separate
// cells; else the delimiter does, and blanks around cells are dropped.
class CellScanner {
 public:
  explicit CellScanner(char delimiter) : delimiter_(delimiter), whitespace_(delimiter == ' ') {}

  void start(std::string_view line, std::size_t line_no) {
    p_ = line.data();
    end_ = p_ + line.size();
    line_ = line_no;
    column_ = 0;
    more_ = true;
    if (whitespace_) skip_blanks();
  }

  // The next cell; false when the line has no more.
  bool next(Cell& cell) {
    if (!more_) return false;
    ++column_;
    if (!whitespace_) skip_blanks();
    cell.quoted = p_ < end_ && *p_ == '"';
    if (cell.quoted) {
      cell.text = quoted_cell();
      const char* after = p_;
      skip_blanks();
      if (p_ < end_ && (whitespace_ ? p_ == after : *p_ != delimiter_))
        throw TableError(line_, column_, "text after the closing quote of a cell");
    } else if (whitespace_) {
      const char* start = p_;
      while (p_ < end_ && !blank(*p_)) ++p_;
      cell.text = std::string_view(start, std::size_t(p_ - start));
    } else {
      const char* start = p_;
      const void* at = std::memchr(p_, delimiter_, std::size_t(end_ - p_));
      p_ = at ? static_cast<const char*>(at) : end_;
      const char* stop = p_;
      while (stop > start && blank(stop[-1])) --stop;
      cell.text = std::string_view(start, std::size_t(stop - start));
    }
    if (whitespace_) {
      skip_blanks();
      more_ = p_ < end_;
    } else if (p_ < end_) {
      ++p_;  // the delimiter: a cell follows, if only an empty one
    } else {
      more_ = false;
    }
    return true;
  }

  std::size_t column() const { return column_; }

 private:
  bool blank(char c) const { return (c == ' ' || c == '\t') && (whitespace_ || c != delimiter_); }
  void skip_blanks() {
    while (p_ < end_ && blank(*p_)) ++p_;
  }
  std::string_view quoted_cell() {
    const char* start = ++p_;
    bool doubled = false;
    while (true) {
      const void* at = std::memchr(p_, '"', std::size_t(end_ - p_));
      if (!at) throw TableError(line_, column_, "a quoted cell is not closed on its line");
      const char* quote = static_cast<const char*>(at);
      if (quote + 1 < end_ && quote[1] == '"') {
        doubled = true;
        p_ = quote + 2;
        continue;
      }
      p_ = quote + 1;
      const std::string_view inside(start, std::size_t(quote - start));
      if (!doubled) return inside;
      copy_.clear();
      for (std::size_t i = 0; i < inside.size(); ++i) {
        copy_ += inside[i];
        if (inside[i] == '"') ++i;  // "" is one quote
      }
      return copy_;
    }
  }

  char delimiter_;
  bool whitespace_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t line_ = 0, column_ = 0;
  bool more_ = false;
  std::string copy_;
};

// Every cell of a line, copied.
std::vector<Cell> all_cells(std::string_view line, std::size_t line_no, char delimiter,
                            std::vector<std::string>& texts) {
  CellScanner scan(delimiter);
  scan.start(line, line_no);
  std::vector<Cell> cells;
  texts.clear();
  Cell cell;
  while (scan.next(cell)) {
    texts.emplace_back(cell.text);
    cells.push_back(cell);
  }
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].text = texts[i];
  return cells;
}

// Drops a delimiter that ends the line (blanks after it aside): true if
// there was one. Runs of blanks end no cell.
bool drop_final_delimiter(std::string_view& line, char delimiter) {
  if (delimiter == ' ') return false;
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t') && line[end - 1] != delimiter) --end;
  if (end == 0 || line[end - 1] != delimiter) return false;
  line = line.substr(0, end - 1);
  return true;
}

// The separator of a line, from what stands between its cells outside quotes:
// a tab; else a semicolon or a comma (not both); else blanks between cells.
char find_separator(std::string_view line, std::size_t line_no) {
  std::size_t tabs = 0, semicolons = 0, commas = 0, blank_gaps = 0;
  bool quoted = false, after_text = false, in_gap = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) {
      after_text = true;
      continue;
    }
    if (c == '\t') ++tabs;
    if (c == ';') ++semicolons;
    if (c == ',') ++commas;
    if (c == ' ' || c == '\t') {
      in_gap = after_text;
    } else {
      if (in_gap) ++blank_gaps;
      in_gap = false;
      after_text = true;
    }
  }
  if (tabs > 0) return '\t';
  if (semicolons > 0 && commas > 0)
    throw TableError(line_no, 0,
                     "the line has both ';' and ',' between its cells: say which separates them with --sep "
                     "semicolon or --sep comma");
  if (semicolons > 0) return ';';
  if (commas > 0) return ',';
  if (blank_gaps > 0) return ' ';
  return ',';
}

char separator_char(Separator sep) {
  switch (sep) {
    case Separator::Tab: return '\t';
    case Separator::Comma: return ',';
    case Separator::Semicolon: return ';';
    case Separator::Whitespace: return ' ';
    case Separator::Auto: break;
  }
  return ',';
}

// Exact powers of ten as doubles: every one up to 10^22 is.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common cell, a plain decimal (-1.2345) of at most 19 digits whose
// digits as an integer fit in 53 bits: that integer and the power of ten are
// exact doubles, so one division rounds it correctly, to the double
// from_chars gives. Anything else returns false for the general path.
inline bool plain_decimal(std::string_view cell, double& value) {
  const char* p = cell.data();
  const char* const end = p + cell.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int count = 0, fraction = 0;
  while (p < end && unsigned(*p - '0') < 10) {
    digits = digits * 10 + unsigned(*p++ - '0');
    ++count;
  }
  if (p < end && *p == '.') {
    const char* const point = ++p;
    while (p < end && unsigned(*p - '0') < 10) {
      digits = digits * 10 + unsigned(*p++ - '0');
      ++count;
    }
    fraction = int(p - point);
  }
  if (p != end || count == 0 || count > 19 || digits > (std::uint64_t{1} << 53) || fraction > 22) return false;
  double v = double(digits);
  if (fraction > 0) v /= powers_of_ten[fraction];
  value = negative ? -v : v;
  return true;
}

// A cell as a number: decimal or scientific notation, an optional sign; with
// `comma_decimal` a comma may stand for the decimal point. "nan" and "inf"
// parse here and are refused by the caller, which can then say so.
bool parse_number(std::string_view cell, bool comma_decimal, double& value) {
  if (plain_decimal(cell, value)) return true;
  if (cell.empty()) return false;
  if (cell.front() == '+') {
    cell.remove_prefix(1);
    if (cell.empty() || cell.front() == '-') return false;
  }
  char copy[64];
  if (comma_decimal) {
    if (const std::size_t at = cell.find(','); at != std::string_view::npos) {
      if (cell.size() >= sizeof copy || cell.find_first_of(",.", at + 1) != std::string_view::npos ||
          cell.find('.') < at)
        return false;
      std::memcpy(copy, cell.data(), cell.size());
      copy[at] = '.';
      cell = std::string_view(copy, cell.size());
    }
  }
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  if (end != cell.data() + cell.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone beyond the double range; strtod (in
    // the "C" locale, which this program never leaves) gives the infinity or
    // the zero it rounds to.
    std::string text(cell);
    value = std::strtod(text.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  return true;
}

// Threads kept for a whole read: each round, thread i of them runs job(i)
// while the calling thread runs job(0) (and any job no thread is there for).
// The jobs never throw.
class Crew {
 public:
  explicit Crew(unsigned extra) {
    for (unsigned i = 0; i < extra; ++i) {
      try {
        threads_.emplace_back([this, i] { serve(i + 1); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the calling one takes their jobs
      }
    }
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = &job;
      n_ = n;
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    job(0);
    for (std::size_t i = threads_.size() + 1; i < n; ++i) job(i);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void serve(std::size_t i) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      if (i < n_) {
        const std::function<void(std::size_t)>& job = *job_;
        lock.unlock();
        job(i);
        lock.lock();
      }
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0, busy_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Hands back to the kernel the whole pages of allocated memory whose
// contents are not needed (the reserved room of a vector beyond its
// elements): they cost no memory until touched again, and read as zeros
// then. Only advice: nothing happens where it cannot.
void release_pages(char* data, std::size_t bytes) {
#ifdef MADV_DONTNEED
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

// Asks the kernel to map the pages of allocated memory not yet touched, as
// writing to them would (only advice: nothing happens where it cannot).
void prefault(char* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// What a column of the rows holds.
enum class Role : unsigned char { Skip, Id, Truth, Dim };

// Whether a header looks like a row of data: every cell after the first (all
// of them, if the first is a number too) an unquoted number or NA, unless
// they count the columns 0, 1, 2 ... or 1, 2, 3 ... (a frame without names).
bool looks_like_data(const std::vector<Cell>& header, bool comma_decimal) {
  auto data_like = [&](const Cell& c, double& v) {
    if (c.quoted) return false;
    if (c.text == "NA") {
      v = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return parse_number(c.text, comma_decimal, v);
  };
  double v = 0;
  std::size_t first = 1;
  if (!header.empty() && data_like(header[0], v)) first = 0;
  if (header.size() <= first) return false;
  std::vector<double> numbers;
  for (std::size_t c = first; c < header.size(); ++c) {
    if (!data_like(header[c], v)) return false;
    numbers.push_back(v);
  }
  const bool counting = (numbers[0] == 0 || numbers[0] == 1) &&
                        std::adjacent_find(numbers.begin(), numbers.end(),
                                           [](double a, double b) { return b != a + 1; }) == numbers.end();
  return !counting && std::any_of(numbers.begin(), numbers.end(), [](double x) { return !std::isnan(x); });
}

// Whether a header names identifiers: a word "id" (ID, entrez_id, probe.id),
// or the whole name entrez, gene, probe, name or symbol, in any case.
bool identifier_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* word : {"entrez", "gene", "probe", "name", "symbol"})
    if (lower == word) return true;
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find_first_of("_. ", start);
    if (end == std::string::npos) end = lower.size();
    if (lower.compare(start, end - start, "id") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Whether every value is an integer and no two are equal.
bool distinct_integers(const std::vector<double>& values, std::size_t column, std::size_t stride) {
  std::vector<double> seen;
  seen.reserve(values.size() / stride);
  for (std::size_t i = column; i < values.size(); i += stride) {
    const double x = values[i];
    if (!(std::floor(x) == x)) return false;
    seen.push_back(x);
  }
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

// The rows almost every file holds, read in one pass over their bytes: no
// quotes, no blanks around cells, every dimension a plain decimal. Anything
// else (or any fault) makes parse() return false, and the general path reads
// the row again and says what is wrong.
class PlainRows {
 public:
  PlainRows(char delimiter, bool comma_decimal, const std::vector<Role>& roles)
      : delimiter_(delimiter), point_(comma_decimal ? ',' : '.'), roles_(roles), texts_(roles.size()) {
  }

  bool usable() const { return delimiter_ != ' '; }

  // Appends the row's values to `values` and keeps its texts; false (and
  // `values` as it was) for a row it does not read.
  bool parse(std::string_view row, std::vector<double>& values) {
    const std::size_t before = values.size();
    if (!parse_cells(row, values)) {
      values.resize(before);
      return false;
    }
    return true;
  }

  std::string_view text(std::size_t column) const { return texts_[column]; }

 private:
  bool parse_cells(std::string_view row, std::vector<double>& values) {
    const char* p = row.data();
    const char* const end = p + row.size();
    const std::size_t n_cells = roles_.size();
    for (std::size_t c = 0;; ++c) {
      if (roles_[c] == Role::Dim) {
        const bool negative = p < end && *p == '-';
        const char* q = p + (negative ? 1 : 0);
        std::uint64_t digits = 0;
        int count = 0, fraction = 0;
        while (q < end && unsigned(*q - '0') < 10) {
          digits = digits * 10 + unsigned(*q++ - '0');
          ++count;
        }
        if (q < end && (*q == '.' || *q == point_)) {
          const char* const point = ++q;
          while (q < end && unsigned(*q - '0') < 10) {
            digits = digits * 10 + unsigned(*q++ - '0');
            ++count;
          }
          fraction = int(q - point);
        }
        if (count == 0 || count > 19 || digits > (std::uint64_t{1} << 53) || fraction > 22) return false;
        if (q < end && *q != delimiter_) return false;
        double v = double(digits);
        if (fraction > 0) v /= powers_of_ten[fraction];
        values.push_back(negative ? -v : v);
        p = q;
      } else {
        const char* q = p;
        while (q < end && *q != delimiter_) ++q;
        if (q > p && (blank(*p) || *p == '"' || blank(q[-1]))) return false;
        texts_[c] = std::string_view(p, std::size_t(q - p));
        p = q;
      }
      if (p == end) return c + 1 == n_cells;
      if (c + 1 == n_cells) return false;
      ++p;  // the delimiter
    }
  }

  bool blank(char c) const { return (c == ' ' || c == '\t') && c != delimiter_; }
  char delimiter_, point_;
  const std::vector<Role>& roles_;
  std::vector<std::string_view> texts_;
};

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The first repeated identifier: the pair of subjects whose later one comes
// first in the file, or none; `repeated` counts the subjects that repeat an
// earlier one. The hashes alone are sorted (the names are compared only
// where two hashes agree), so a table of distinct names costs one sort of
// N integers.
std::optional<std::pair<std::size_t, std::size_t>> first_repeat(const TextColumn& ids, std::size_t& repeated) {
  const std::size_t n = ids.size();
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) hashes[i] = name_hash(ids[i]);
  std::vector<std::uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> shared;  // hashes of more than one subject
  for (std::size_t i = 1; i < n; ++i)
    if (sorted[i] == sorted[i - 1] && (shared.empty() || shared.back() != sorted[i])) shared.push_back(sorted[i]);
  repeated = 0;
  if (shared.empty()) return std::nullopt;
  std::vector<std::uint64_t>().swap(sorted);
  std::vector<std::pair<std::uint64_t, std::size_t>> candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (std::binary_search(shared.begin(), shared.end(), hashes[i])) candidates.emplace_back(hashes[i], i);
  std::sort(candidates.begin(), candidates.end());
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t j = i + 1;
    while (j < candidates.size() && candidates[j].first == candidates[i].first) ++j;
    // Equal hashes: each name against the earlier ones of that hash.
    for (std::size_t a = i + 1; a < j; ++a)
      for (std::size_t b = i; b < a; ++b)
        if (ids[candidates[a].second] == ids[candidates[b].second]) {
          ++repeated;
          const std::pair<std::size_t, std::size_t> pair{candidates[b].second, candidates[a].second};
          if (!best || pair.second < best->second) best = pair;
          break;
        }
    i = j;
  }
  return best;
}

}  // namespace

std::vector<ColumnPick> parse_column_picks(std::string_view text) {
  std::vector<ColumnPick> picks;
  auto number = [](std::string_view digits, std::size_t& n) {
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits)
      if (c < '0' || c > '9') return false;
    n = std::size_t(std::stoul(std::string(digits)));
    return n >= 1;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    if (item.empty()) throw std::invalid_argument("an empty item");
    ColumnPick pick;
    const std::size_t dash = item.find('-');
    if (number(item, pick.first)) {
      pick.last = pick.first;
    } else if (dash != std::string_view::npos && number(item.substr(0, dash), pick.first) &&
               number(item.substr(dash + 1), pick.last)) {
      if (pick.last < pick.first)
        throw std::invalid_argument("the range " + std::string(item) + " runs backwards");
    } else {
      pick.name = std::string(item);
    }
    picks.push_back(std::move(pick));
    start = end + 1;
  }
  return picks;
}

std::vector<std::string> TextColumn::strings() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

void TextColumn::append(const TextColumn& more) {
  const std::size_t shift = chars_.size();
  chars_.append(more.chars_);
  for (const std::size_t end : more.ends_) ends_.push_back(end + shift);
}

std::vector<std::string> RecurringTextColumn::strings() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

std::uint32_t RecurringTextColumn::code_of(std::string_view text) {
  // Kept at most half full: a free slot ends every probe.
  if (2 * (distinct_.size() + 1) > slots_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t code = 0; code < distinct_.size(); ++code) {
      std::size_t at = name_hash(distinct_[code]) & mask;
      while (grown[at] != 0) at = (at + 1) & mask;
      grown[at] = code + 1;
    }
    slots_ = std::move(grown);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = name_hash(text) & mask;
  while (slots_[at] != 0) {
    if (distinct_[slots_[at] - 1] == text) return slots_[at] - 1;
    at = (at + 1) & mask;
  }
  if (distinct_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("too many texts");
  const auto code = static_cast<std::uint32_t>(distinct_.size());
  distinct_.push_back(text);
  slots_[at] = code + 1;
  return code;
}

void RecurringTextColumn::append(const RecurringTextColumn& more) {
  std::vector<std::uint32_t> to(more.distinct_.size());
  for (std::size_t c = 0; c < to.size(); ++c) to[c] = code_of(more.distinct_[c]);
  for (const std::uint32_t c : more.codes_) codes_.push_back(to[c]);
}

bool LineReader::fill() {
  if (end_) return false;
  // What was handed out is dropped before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    if (nul_ != std::string::npos) nul_ -= start_;
    start_ = 0;
  }
  constexpr std::size_t chunk = 1 << 18;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + chunk);
  const std::size_t got = read_(buffer_.data() + old_size, chunk);
  buffer_.resize(old_size + got);
  if (got == 0) {
    end_ = true;
    return false;
  }
  // Refused when its line comes (a line before it may have a fault of its
  // own, to be told first).
  if (nul_ == std::string::npos)
    if (const void* nul = std::memchr(buffer_.data() + old_size, '\0', got))
      nul_ = std::size_t(static_cast<const char*>(nul) - buffer_.data());
  return true;
}

namespace {
[[noreturn]] void refuse_nul(std::size_t line) { throw TableError(line, 0, "a NUL byte, which no text file holds"); }
[[noreturn]] void refuse_long_line(std::size_t line) {
  throw TableError(line, 0, "the line is longer than 16 MiB, the longest line this reader takes");
}
}  // namespace

bool LineReader::next(std::string_view& line, std::size_t& number) {
  while (true) {
    const std::size_t from = start_ + scanned_;
    const std::size_t end = buffer_.find('\n', from);
    if (nul_ != std::string::npos && (end == std::string::npos || nul_ < end)) refuse_nul(line_ + 1);
    if (end != std::string::npos && end - start_ <= max_line_bytes) {
      line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = end + 1;
      scanned_ = 0;
      break;
    }
    scanned_ = buffer_.size() - start_;
    if (scanned_ > max_line_bytes) refuse_long_line(line_ + 1);
    if (!fill()) {
      if (start_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      scanned_ = 0;
      break;
    }
  }
  bytes_ += line.size() + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  number = ++line_;
  return true;
}

bool LineReader::next_lines(std::string_view& lines, std::size_t& first, std::size_t want) {
  while (buffer_.size() - start_ < want && nul_ == std::string::npos && fill()) {
  }
  std::size_t stop = buffer_.size();  // lines end before it
  if (nul_ != std::string::npos) stop = nul_;
  const std::size_t cut = stop > start_ ? buffer_.rfind('\n', stop - 1) : std::string::npos;
  const bool whole = cut != std::string::npos && cut >= start_;
  if (!whole) {
    // One line, as next() reads it: no line break in what was read (the end
    // of the input, a long line, or a NUL byte on the first line).
    std::string_view line;
    if (!next(line, first)) return false;
    --line_;  // counted by the caller
    lines = line;
    return true;
  }
  const std::size_t end = end_ && nul_ == std::string::npos && buffer_.size() > cut + 1 ? buffer_.size() : cut + 1;
  lines = std::string_view(buffer_).substr(start_, end - start_);
  first = line_ + 1;
  bytes_ += lines.size() + (lines.back() == '\n' ? 0 : 1);
  start_ = end;
  scanned_ = 0;
  return true;
}

std::string quote_cell(std::string_view cell) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "'";
  std::size_t shown = 0;
  for (unsigned char c : cell) {
    if (shown == 40) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    ++shown;
  }
  out += "'";
  return out;
}

std::string Table::subject_name(std::size_t subject) const {
  std::string where = "line " + std::to_string(lines.at(subject));
  if (ids.empty()) return "subject " + std::to_string(subject + 1) + " (" + where + ")";
  return "subject " + quote_cell(ids[subject]) + " (" + where + ")";
}

bool missing_cell(std::string_view cell) {
  if (cell.empty() || cell == "NA" || cell == ".") return true;
  if (cell.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(cell[0]) == 'n' && lower(cell[1]) == 'a' && lower(cell[2]) == 'n';
}

Table parse_table(std::string_view text, bool missing_allowed) {
  return parse_table(text, ReadOptions{}, missing_allowed);
}

Table parse_table(std::string_view text, const ReadOptions& read, bool missing_allowed) {
  LineReader reader([&text](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  });
  return parse_table(reader, read, missing_allowed);
}

Table parse_table(LineReader& reader, bool missing_allowed) { return parse_table(reader, ReadOptions{}, missing_allowed); }

namespace {

// The columns an option names, as flags over the columns of the rows.
std::vector<bool> picked_columns(const std::vector<ColumnPick>& picks, const std::vector<std::string>& names,
                                 bool have_names, const char* option) {
  std::vector<bool> picked(names.size(), false);
  for (const ColumnPick& p : picks) {
    if (!p.name.empty()) {
      if (!have_names)
        throw TableError(0, 0, std::string(option) + ": without a header, columns are chosen by number, not " +
                                   quote_cell(p.name));
      const auto at = std::find(names.begin(), names.end(), p.name);
      if (at == names.end())
        throw TableError(0, 0, std::string(option) + ": no column is named " + quote_cell(p.name));
      picked[std::size_t(at - names.begin())] = true;
      continue;
    }
    if (p.last > names.size())
      throw TableError(0, 0, std::string(option) + ": column " + std::to_string(p.last) + " is beyond the " +
                                 plural(names.size(), "column") + " of the table");
    for (std::size_t c = p.first; c <= p.last; ++c) picked[c - 1] = true;
  }
  return picked;
}

// How a column is named to the user, in an option: its header if that is a
// plain word, else its number.
std::string option_name(const std::vector<std::string>& names, std::size_t c, bool have_names) {
  const std::string& name = names[c];
  const bool plain = have_names && !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '.' || ch == '-';
  });
  return plain ? name : std::to_string(c + 1);
}

}  // namespace

Table parse_table(LineReader& reader, const ReadOptions& read, bool missing_allowed, const ReadHooks& hooks) {
  std::string_view line;
  std::size_t line_no = 0;
  bool found = false;
  while (reader.next(line, line_no)) {
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (!blank_line(line)) {
      found = true;
      break;
    }
  }
  if (!found) throw TableError(0, 0, "the file is empty");

  Table table;
  const char delimiter = read.sep == Separator::Auto ? find_separator(line, line_no) : separator_char(read.sep);
  table.delimiter = delimiter;
  if (read.decimal == ',' && delimiter == ',')
    throw TableError(0, 0,
                     "--decimal , needs a separator other than the comma: give --sep semicolon, tab or whitespace");
  // Semicolons between cells are how spreadsheets write decimal commas.
  const bool comma_decimal = read.decimal == ',' || (read.decimal == 0 && delimiter == ';');

  // The header, and the first row of data (on the same line without a header).
  std::vector<std::string> header_texts;
  std::vector<Cell> header;
  bool final_delimiter = false;
  std::size_t header_line = line_no;
  if (read.header) {
    std::string_view h = line;
    final_delimiter = drop_final_delimiter(h, delimiter);
    header = all_cells(h, line_no, delimiter, header_texts);
    if (looks_like_data(header, comma_decimal))
      throw TableError(0, 0, "line " + std::to_string(line_no) +
                                 " looks like data, not a header: use --no-header, or add a header row");
    // Outputs and messages name columns by their headers.
    std::vector<std::size_t> order(header.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return header_texts[a] < header_texts[b]; });
    for (std::size_t i = 1; i < order.size(); ++i)
      if (header_texts[order[i]] == header_texts[order[i - 1]]) {
        const std::size_t first = std::min(order[i], order[i - 1]), second = std::max(order[i], order[i - 1]);
        throw TableError(line_no, second + 1,
                         "columns " + std::to_string(first + 1) + " and " + std::to_string(second + 1) +
                             " are both named " + quote_cell(header_texts[first]));
      }
    found = false;
    while (reader.next(line, line_no))
      if (!blank_line(line)) {
        found = true;
        break;
      }
    if (!found) throw TableError(header_line, 0, "the header is not followed by any subject row");
  }
  std::string_view first_row = line;
  if (!read.header) final_delimiter = drop_final_delimiter(first_row, delimiter);
  else if (final_delimiter) drop_final_delimiter(first_row, delimiter);
  std::vector<std::string> first_texts;
  const std::vector<Cell> first_cells = all_cells(first_row, line_no, delimiter, first_texts);

  // R writes a header one cell shorter than its rows: the row names have none.
  const bool row_names = read.header && !final_delimiter && first_cells.size() == header.size() + 1;
  const std::size_t n_cells = read.header ? header.size() + (row_names ? 1 : 0) : first_cells.size();
  std::vector<std::string> names(n_cells);
  if (read.header)
    for (std::size_t c = 0; c < header.size(); ++c) names[c + (row_names ? 1 : 0)] = header_texts[c];
  auto column_label = [&](std::size_t c) {
    return read.header ? "column " + quote_cell(names[c]) : "column " + std::to_string(c + 1);
  };

  // What each column of the rows holds.
  const std::vector<bool> excluded = picked_columns(read.exclude, names, read.header, "--exclude");
  const bool chosen = !read.columns.empty();
  const std::vector<bool> picked = chosen ? picked_columns(read.columns, names, read.header, "--columns")
                                          : std::vector<bool>(n_cells, false);
  std::size_t id_column = n_cells;
  if (!read.id_column.empty()) {
    if (const auto at = std::find(names.begin(), names.end(), read.id_column); read.header && at != names.end()) {
      id_column = std::size_t(at - names.begin());
    } else {
      const std::vector<ColumnPick> number = [&] {
        try {
          return parse_column_picks(read.id_column);
        } catch (const std::invalid_argument&) {
          return std::vector<ColumnPick>{};
        }
      }();
      if (number.size() != 1 || !number[0].name.empty() || number[0].first != number[0].last)
        throw TableError(0, 0, "--id-column: no column is named " + quote_cell(read.id_column));
      if (number[0].first > n_cells)
        throw TableError(0, 0, "--id-column: column " + std::to_string(number[0].first) + " is beyond the " +
                                   plural(n_cells, "column") + " of the table");
      id_column = number[0].first - 1;
    }
    if (picked[id_column] || excluded[id_column])
      throw TableError(0, 0, std::string("--id-column and ") + (picked[id_column] ? "--columns" : "--exclude") +
                                 " both name " + column_label(id_column));
  } else if (row_names) {
    id_column = 0;
  } else if (n_cells > 0 && !picked[0] && !excluded[0] && !(read.header && names[0] == truth_header)) {
    double v;
    const std::string_view cell = first_cells[0].text;
    // A number with a decimal comma is still a number, refused below with the
    // option that reads it.
    const bool number_or_missing = parse_number(cell, true, v) || (missing_allowed && missing_cell(cell));
    if ((read.header && names[0].empty()) || !number_or_missing) id_column = 0;
  }
  std::vector<Role> roles(n_cells, Role::Dim);
  bool have_truth = false;
  std::vector<std::size_t> dim_columns;
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (c == id_column) {
      roles[c] = Role::Id;
    } else if (read.header && names[c] == truth_header && !have_truth && !picked[c] && !excluded[c]) {
      roles[c] = Role::Truth;
      have_truth = true;
    } else if (excluded[c] || (chosen && !picked[c]) || (row_names && c == 0)) {
      roles[c] = Role::Skip;
    } else {
      dim_columns.push_back(c);
    }
  }
  if (dim_columns.size() < 2)
    throw TableError(header_line, 0,
                     "the table has " + plural(dim_columns.size(), "dimension column") + "; a fit needs at least 2");
  if (id_column < n_cells) table.id_name = names[id_column];
  for (std::size_t j = 0; j < dim_columns.size(); ++j)
    table.dim_names.push_back(read.header ? names[dim_columns[j]] : "d" + std::to_string(j + 1));
  const std::size_t J = dim_columns.size();
  table.n_dims = J;

  const char* missing_remedy = read.missing == MissingCells::Error
                                   ? " (--missing error refuses missing cells)"
                                   : "; --numerics factorised reads it as a missing cell";
  // A cell that is no finite number, in the user's words.
  auto refuse_cell = [&](std::string_view cell, std::size_t line_number, std::size_t c) {
    const std::string where = " in " + column_label(c);
    double v = 0;
    const bool number = parse_number(cell, comma_decimal, v);
    if (missing_cell(cell))
      throw TableError(line_number, c + 1,
                       (number ? std::string("the cell is NaN") : quote_cell(cell) + " is not a number") + where +
                           missing_remedy);
    if (number && std::isnan(v)) throw TableError(line_number, c + 1, "the cell is NaN" + where);
    if (number) throw TableError(line_number, c + 1, "the cell is infinite" + where);
    std::string hint;
    if (!comma_decimal && parse_number(cell, true, v)) hint = "; for decimal commas give --decimal ,";
    throw TableError(line_number, c + 1, quote_cell(cell) + " is not a number" + where + hint);
  };
  auto count_error = [&](std::size_t cells, std::size_t line_number) {
    std::string what = "the row has " + plural(cells, "cell") + ", ";
    if (row_names)
      what += "the first row has " + std::to_string(n_cells) + " (a name and " + std::to_string(n_cells - 1) +
              " under the header)";
    else if (read.header)
      what += "the header has " + std::to_string(n_cells);
    else
      what += "the first row has " + std::to_string(n_cells);
    if (final_delimiter && cells == n_cells + 1) what += " and ends with its delimiter";
    throw TableError(line_number, std::min(cells, n_cells) + 1, what);
  };

  std::vector<double>& values = table.values;
  values.reserve(256 * J);
  const std::uint64_t data_start = reader.bytes() - (line.size() + 1);
  // A row into `out`: the table, or the rows of one piece of the file.
  auto store_row = [&](std::string_view row, std::size_t line_number, CellScanner& scan, auto& out) {
    if (final_delimiter) drop_final_delimiter(row, delimiter);
    scan.start(row, line_number);
    std::size_t c = 0;
    Cell cell;
    while (scan.next(cell)) {
      if (c == n_cells) {
        std::size_t cells = c + 1;
        while (scan.next(cell)) ++cells;
        count_error(cells, line_number);
      }
      switch (roles[c]) {
        case Role::Dim: {
          double v;
          if (parse_number(cell.text, comma_decimal, v) && std::isfinite(v)) {
            out.values.push_back(v);
          } else if (missing_allowed && missing_cell(cell.text)) {
            out.values.push_back(std::numeric_limits<double>::quiet_NaN());
            ++out.missing_cells;
          } else {
            refuse_cell(cell.text, line_number, c);
          }
          break;
        }
        case Role::Id: out.ids.push_back(cell.text); break;
        case Role::Truth: out.truth.push_back(cell.text); break;
        case Role::Skip: break;
      }
      ++c;
    }
    if (c != n_cells) count_error(c, line_number);
    out.lines.push_back(line_number);
    ++out.n_subjects;
  };

  CellScanner scan(delimiter);
  store_row(first_row, line_no, scan, table);
  if (first_cells.size() != n_cells) count_error(first_cells.size(), line_no);
  std::size_t id_cell = n_cells, truth_cell = n_cells;
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (roles[c] == Role::Id) id_cell = c;
    if (roles[c] == Role::Truth) truth_cell = c;
  }
  // Any line after the first row: the plain path, else the general one.
  auto read_line = [&](std::string_view line, std::size_t line_number, PlainRows& plain, CellScanner& scan,
                       auto& out) {
    std::string_view row = line;
    if (final_delimiter) drop_final_delimiter(row, delimiter);
    if (plain.usable() && plain.parse(row, out.values)) {
      if (id_cell < n_cells) out.ids.push_back(plain.text(id_cell));
      if (truth_cell < n_cells) out.truth.push_back(plain.text(truth_cell));
      out.lines.push_back(line_number);
      ++out.n_subjects;
    } else if (!blank_line(line)) {
      store_row(line, line_number, scan, out);
    }
  };
  // The table reserved from the size of the file, once the first rows say
  // how long a row is: pages reserved and never touched cost no memory.
  auto reserve_rows = [&] {
    const std::size_t n = table.n_subjects;
    if (hooks.expected_bytes <= reader.bytes()) return;
    const double row_bytes = double(reader.bytes() - data_start) / double(n);
    const auto rows = n + std::size_t(double(hooks.expected_bytes - reader.bytes()) / row_bytes * 1.05) + 64;
    try {
      values.reserve(rows * J);
      table.lines.reserve(rows);
      // Names of about the length of the first ones.
      const double scale = double(rows) / double(n) * 1.05;
      if (id_column < n_cells) table.ids.reserve(rows, std::size_t(double(table.ids.chars()) * scale));
      if (have_truth) table.truth.reserve(rows);
    } catch (const std::bad_alloc&) {
      // Reserving is for speed alone: where the estimate finds no room, the
      // table grows as it is read and fails only if it cannot.
    } catch (const std::length_error&) {
      // Likewise for an estimate beyond any vector.
    }
  };

  if (hooks.threads <= 1) {
    PlainRows plain(delimiter, comma_decimal, roles);
    while (reader.next(line, line_no)) {
      read_line(line, line_no, plain, scan, table);
      const std::size_t n = table.n_subjects;
      if (n % 4096 == 0 && hooks.progress) hooks.progress(reader.bytes(), n);
      if (n == 256) reserve_rows();
    }
  } else {
    // Pieces of the file side by side, one a thread, each ending at a line
    // break; their rows are added in the file's order, and the first piece
    // with a fault (all before it read) says what is wrong, so the table and
    // the first error are those of one thread.
    struct Rows {
      std::vector<double> values;
      TextColumn ids;
      RecurringTextColumn truth;
      std::vector<std::size_t> lines;  // counted from the piece's first line
      std::size_t n_subjects = 0, missing_cells = 0, physical_lines = 0;
      std::optional<TableError> error;
      std::exception_ptr failure;
    };
    const unsigned T = hooks.threads;
    std::vector<Rows> parts(T);
    std::vector<PlainRows> plains(T, PlainRows(delimiter, comma_decimal, roles));
    std::vector<CellScanner> scans(T, CellScanner(delimiter));
    auto parse_piece = [&](std::string_view piece, unsigned i) {
      Rows& r = parts[i];
      r.values.clear();
      r.ids.clear();
      r.truth.clear();
      r.lines.clear();
      r.n_subjects = r.missing_cells = r.physical_lines = 0;
      r.error.reset();
      r.failure = nullptr;
      try {
        while (!piece.empty()) {
          const std::size_t end = std::min(piece.find('\n'), piece.size());
          std::string_view line = piece.substr(0, end);
          piece.remove_prefix(std::min(end + 1, piece.size()));
          const std::size_t number = ++r.physical_lines;
          if (line.size() > max_line_bytes) refuse_long_line(number);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          read_line(line, number, plains[i], scans[i], r);
        }
      } catch (const TableError& e) {
        r.error = e;
      } catch (...) {
        r.failure = std::current_exception();
      }
    };
    bool reserved = false;
    std::string_view block;
    std::size_t first_line = 0;
    std::vector<std::string_view> pieces;
    Crew crew(T - 1);
    while (reader.next_lines(block, first_line, std::size_t(T) * hooks.piece_bytes)) {
      if (block.empty()) continue;
      // Cut at the first line break after each share of the block, a share
      // of about piece_bytes (a short block is read on this thread alone).
      const std::size_t shares =
          std::clamp<std::size_t>((block.size() + hooks.piece_bytes - 1) / std::max<std::size_t>(1, hooks.piece_bytes), 1, T);
      pieces.clear();
      std::size_t from = 0;
      for (std::size_t i = 1; i < shares && from < block.size(); ++i) {
        const std::size_t at = std::max(from, block.size() / shares * i);
        const std::size_t cut = block.find('\n', at);
        if (cut == std::string_view::npos) break;
        pieces.push_back(block.substr(from, cut + 1 - from));
        from = cut + 1;
      }
      if (from < block.size()) pieces.push_back(block.substr(from));
      crew.run(pieces.size(), [&](std::size_t i) { parse_piece(pieces[i], unsigned(i)); });
      std::size_t base = first_line - 1, lines_in_block = 0;
      for (std::size_t i = 0; i < pieces.size(); ++i) lines_in_block += parts[i].physical_lines;
      reader.counted_lines(lines_in_block);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        Rows& r = parts[i];
        if (r.failure) std::rethrow_exception(r.failure);
        if (r.error) throw TableError(r.error->line + base, r.error->column, r.error->what());
        values.insert(values.end(), r.values.begin(), r.values.end());
        table.ids.append(r.ids);
        table.truth.append(r.truth);
        for (const std::size_t l : r.lines) table.lines.push_back(l + base);
        table.n_subjects += r.n_subjects;
        table.missing_cells += r.missing_cells;
        base += r.physical_lines;
      }
      if (!reserved) {
        reserve_rows();
        reserved = true;
        // The pages of the reserved table, faulted in by every thread at
        // once rather than one by one on this thread as the rows are added.
        const std::size_t free_bytes = (values.capacity() - values.size()) * sizeof(double);
        char* const free_begin = reinterpret_cast<char*>(values.data() + values.size());
        crew.run(T, [&](std::size_t i) {
          const std::size_t from = free_bytes / T * i, to = i + 1 == T ? free_bytes : free_bytes / T * (i + 1);
          prefault(free_begin + from, to - from);
        });
      }
      if (hooks.progress) hooks.progress(reader.bytes(), table.n_subjects);
    }
    // The room prefaulted beyond the last row (the reservation's margin).
    if (reserved)
      release_pages(reinterpret_cast<char*>(values.data() + values.size()),
                    (values.capacity() - values.size()) * sizeof(double));
  }
  if (hooks.progress) hooks.progress(reader.bytes(), table.n_subjects);

  // A column of distinct integers under an identifier's name is not a
  // dimension that --columns chose.
  if (!chosen)
    for (std::size_t j = 0; j < J; ++j) {
      const std::size_t c = dim_columns[j];
      if (read.header && identifier_name(names[c]) && distinct_integers(values, j, J)) {
        const std::string name = option_name(names, c, read.header);
        throw TableError(0, 0, "column " + quote_cell(names[c]) + " looks like identifiers: use --id-column " +
                                   name + ", or --columns to choose the dimensions");
      }
    }
  if (!table.ids.empty()) {
    std::size_t repeated = 0;
    if (const auto pair = first_repeat(table.ids, repeated)) {
      const std::string what = "identifier " + quote_cell(table.ids[pair->first]) + " is on lines " +
                               std::to_string(table.lines[pair->first]) + " and " +
                               std::to_string(table.lines[pair->second]);
      if (!read.allow_duplicate_ids)
        throw TableError(0, 0, what + ": subjects need distinct identifiers; --allow-duplicate-ids keeps them");
      table.notes.push_back(what + (repeated > 1 ? " (" + std::to_string(repeated) + " repeats in all)" : "") +
                            "; kept, as --allow-duplicate-ids asks");
    }
  }
  return table;
}

}  // namespace exlatent::cli
