#include "table.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace exlatent::cli {
namespace {

constexpr std::string_view truth_header = "truth";

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

bool is_blank(char c, char delimiter) { return (c == ' ' || c == '\t') && c != delimiter; }

bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// Splits one line into cells: surrounding blanks dropped, double quotes
// removed ("" inside a quoted cell is one quote).
void split_cells(std::string_view line, char delimiter, std::size_t line_no,
                 std::vector<std::string>& cells) {
  cells.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    std::string cell;
    while (i < n && is_blank(line[i], delimiter)) ++i;
    const std::size_t column = cells.size() + 1;
    if (i < n && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        cell += line[i++];
      }
      if (!closed) throw TableError(line_no, column, "a quoted cell is not closed on its line");
      while (i < n && is_blank(line[i], delimiter)) ++i;
      if (i < n && line[i] != delimiter)
        throw TableError(line_no, column, "text after the closing quote of a cell");
    } else {
      const std::size_t start = i;
      while (i < n && line[i] != delimiter) ++i;
      std::size_t end = i;
      while (end > start && is_blank(line[end - 1], delimiter)) --end;
      cell.assign(line.substr(start, end - start));
    }
    cells.push_back(std::move(cell));
    if (i >= n) break;
    ++i;  // the delimiter
  }
}

// A cell as a number: decimal or scientific notation, an optional sign.
// "nan" and "inf" parse here and are rejected by the caller, which can then
// say so.
std::optional<double> parse_number(std::string_view cell) {
  if (cell.empty()) return std::nullopt;
  std::string_view digits = cell;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone beyond the double range; strtod (in
    // the "C" locale, which this program never leaves) gives the infinity or
    // the zero it rounds to.
    std::string copy(digits);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool LineReader::fill() {
  if (end_) return false;
  // What was handed out is dropped before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  constexpr std::size_t chunk = 1 << 16;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + chunk);
  const std::size_t got = read_(buffer_.data() + old_size, chunk);
  buffer_.resize(old_size + got);
  if (got == 0) {
    end_ = true;
    return false;
  }
  if (const void* nul = std::memchr(buffer_.data() + old_size, '\0', got)) {
    const std::size_t at = static_cast<const char*>(nul) - buffer_.data();
    const std::size_t line = line_ + 1 + std::count(buffer_.begin(), buffer_.begin() + at, '\n');
    throw TableError(line, 0, "a NUL byte, which no text file holds");
  }
  return true;
}

bool LineReader::next(std::string_view& line, std::size_t& number) {
  while (true) {
    const std::size_t from = start_ + scanned_;
    const std::size_t end = buffer_.find('\n', from);
    if (end != std::string::npos && end - start_ <= max_line_bytes) {
      line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = end + 1;
      scanned_ = 0;
      break;
    }
    scanned_ = buffer_.size() - start_;
    if (scanned_ > max_line_bytes)
      throw TableError(line_ + 1, 0, "the line is longer than 16 MiB, the longest line this reader takes");
    if (!fill()) {
      if (start_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      scanned_ = 0;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  number = ++line_;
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
  LineReader reader([&text](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  });
  return parse_table(reader, missing_allowed);
}

Table parse_table(LineReader& reader, bool missing_allowed) { return parse_table(reader, ReadOptions{}, missing_allowed); }

Table parse_table(LineReader& reader, const ReadOptions&, bool missing_allowed) {
  std::string_view line;
  std::size_t line_no = 0;
  bool have_header = false;
  while (reader.next(line, line_no)) {
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (!blank_line(line)) {
      have_header = true;
      break;
    }
  }
  if (!have_header) throw TableError(0, 0, "the file is empty");

  Table table;
  table.delimiter = line.find('\t') != std::string_view::npos ? '\t' : ',';
  std::vector<std::string> header;
  split_cells(line, table.delimiter, line_no, header);
  const std::size_t header_line = line_no;
  const std::size_t n_columns = header.size();
  // Outputs and messages name columns by their headers.
  {
    std::vector<std::size_t> order(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return header[a] < header[b]; });
    for (std::size_t i = 1; i < n_columns; ++i)
      if (header[order[i]] == header[order[i - 1]]) {
        const std::size_t first = std::min(order[i], order[i - 1]), second = std::max(order[i], order[i - 1]);
        throw TableError(header_line, second + 1,
                         "columns " + std::to_string(first + 1) + " and " + std::to_string(second + 1) +
                             " are both named " + quote_cell(header[first]));
      }
  }

  std::size_t truth_column = n_columns;
  for (std::size_t c = 0; c < n_columns; ++c)
    if (header[c] == truth_header) {
      truth_column = c;
      break;
    }

  // Whether column 0 holds identifiers is decided at the first subject row.
  bool decided = false;
  bool has_ids = false;
  std::vector<std::size_t> dim_columns;
  std::vector<std::string> cells;

  while (reader.next(line, line_no)) {
    if (blank_line(line)) continue;
    split_cells(line, table.delimiter, line_no, cells);
    if (cells.size() != n_columns) {
      std::size_t column = std::min(cells.size(), n_columns) + 1;
      throw TableError(line_no, column,
                       "the row has " + plural(cells.size(), "cell") + ", the header has " +
                           std::to_string(n_columns));
    }
    if (!decided) {
      decided = true;
      has_ids = truth_column != 0 &&
                (header[0].empty() ||
                 !(parse_number(cells[0]).has_value() || (missing_allowed && missing_cell(cells[0]))));
      for (std::size_t c = has_ids ? 1 : 0; c < n_columns; ++c)
        if (c != truth_column) dim_columns.push_back(c);
      if (dim_columns.size() < 2)
        throw TableError(header_line, 0,
                         "the table has " + plural(dim_columns.size(), "dimension column") +
                             "; a fit needs at least 2");
      if (has_ids) table.id_name = header[0];
      for (std::size_t c : dim_columns) table.dim_names.push_back(header[c]);
    }
    for (std::size_t c : dim_columns) {
      std::string where = " in column " + quote_cell(header[c]);
      if (missing_cell(cells[c])) {
        if (!missing_allowed) {
          const char* remedy = "; --numerics factorised reads it as a missing cell";
          throw TableError(line_no, c + 1,
                           (parse_number(cells[c]) ? std::string("the cell is NaN")
                                                   : quote_cell(cells[c]) + " is not a number") +
                               where + remedy);
        }
        table.values.push_back(std::numeric_limits<double>::quiet_NaN());
        ++table.missing_cells;
        continue;
      }
      std::optional<double> value = parse_number(cells[c]);
      if (!value) throw TableError(line_no, c + 1, quote_cell(cells[c]) + " is not a number" + where);
      if (std::isnan(*value)) throw TableError(line_no, c + 1, "the cell is NaN" + where);
      if (std::isinf(*value)) throw TableError(line_no, c + 1, "the cell is infinite" + where);
      table.values.push_back(*value);
    }
    if (has_ids) table.ids.push_back(std::move(cells[0]));
    if (truth_column < n_columns) table.truth.push_back(std::move(cells[truth_column]));
    table.lines.push_back(line_no);
    ++table.n_subjects;
  }

  if (table.n_subjects == 0)
    throw TableError(header_line, 0, "the header is not followed by any subject row");
  table.n_dims = dim_columns.size();
  return table;
}

}  // namespace exlatent::cli
