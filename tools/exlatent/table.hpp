// The data table: a header row, then one row per subject; an optional
// column of subject identifiers, an optional `truth` column of class patterns
// (as `exlatent simulate` writes), every other column one dimension. The
// reading options (ReadOptions) say how a file departs from that: another
// separator or decimal mark, no header, which columns are what.
//
// parse_table works on bytes alone, so it can be fed anything: it never
// crashes or hangs, and every rejection names the line and column, or the
// option that reads the file as its writer meant it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input.hpp"

namespace exlatent::cli {

// --sep: found from the header (Auto), or as given.
enum class Separator { Auto, Tab, Comma, Semicolon, Whitespace };
inline constexpr std::array<std::pair<const char*, Separator>, 4> separator_words{
    {{"tab", Separator::Tab}, {"comma", Separator::Comma}, {"semicolon", Separator::Semicolon},
     {"whitespace", Separator::Whitespace}}};

// --missing: missing cells integrated out (where the numerics can) or refused.
enum class MissingCells { Integrate, Error };
inline constexpr std::array<std::pair<const char*, MissingCells>, 2> missing_words{
    {{"integrate", MissingCells::Integrate}, {"error", MissingCells::Error}}};

// One item of --columns or --exclude: a header, or a 1-based range of columns
// (first == last for one column).
struct ColumnPick {
  std::string name;  // "" for a range
  std::size_t first = 0, last = 0;
};

// Parses "a,b,3-5,7": names and 1-based numbers or ranges. Throws
// std::invalid_argument with the item at fault.
std::vector<ColumnPick> parse_column_picks(std::string_view text);

// How a table is read, as the reading options give it.
struct ReadOptions {
  Separator sep = Separator::Auto;
  char decimal = 0;  // 0: '.', and ',' too with semicolons between cells
  bool header = true;
  std::string id_column;  // "" to find it; a header, or a 1-based column number
  std::vector<ColumnPick> columns;  // the dimensions, when given
  std::vector<ColumnPick> exclude;  // columns that are not dimensions
  MissingCells missing = MissingCells::Integrate;
  bool allow_duplicate_ids = false;
};

// Text cells of one column, one per subject, held in one buffer: a name is
// stored once, without a string object of its own.
class TextColumn {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(begin, ends_[i] - begin);
  }
  void push_back(std::string_view cell) {
    chars_.append(cell);
    ends_.push_back(chars_.size());
  }
  void reserve(std::size_t cells, std::size_t chars) {
    ends_.reserve(cells);
    chars_.reserve(chars);
  }
  std::size_t chars() const { return chars_.size(); }
  std::vector<std::string> strings() const;  // for tests and small tables
  // Every cell of `more`, after these.
  void append(const TextColumn& more);
  void clear() {
    chars_.clear();
    ends_.clear();
  }

 private:
  std::string chars_;
  std::vector<std::size_t> ends_;
};

// Text cells of one column whose texts recur (the class patterns of a truth
// column): each distinct text is held once, in a TextColumn, and every cell
// as the number of its text there.
class RecurringTextColumn {
 public:
  std::size_t size() const { return codes_.size(); }
  bool empty() const { return codes_.empty(); }
  std::string_view operator[](std::size_t i) const { return distinct_[codes_[i]]; }
  void push_back(std::string_view cell) { codes_.push_back(code_of(cell)); }

  void reserve(std::size_t cells) { codes_.reserve(cells); }
  std::size_t distinct() const { return distinct_.size(); }
  // Every cell of `more`, after these: each of its distinct texts looked up
  // once.
  void append(const RecurringTextColumn& more);
  void clear() {
    distinct_.clear();
    codes_.clear();
    slots_.clear();
  }
  std::vector<std::string> strings() const;  // for tests and small tables

 private:
  std::uint32_t code_of(std::string_view text);  // added to the distinct texts if new
  TextColumn distinct_;
  std::vector<std::uint32_t> codes_;
  // Open addressing over the distinct texts: slot -> code + 1, 0 for empty.
  std::vector<std::uint32_t> slots_;
};

struct Table {
  char delimiter = '\t';               // ' ' for whitespace-separated cells
  std::string id_name;                 // header of the identifier column, "" if none
  TextColumn ids;                      // one per subject, or empty without the column
  std::vector<std::string> dim_names;  // one per dimension
  RecurringTextColumn truth;           // one per subject, or empty without the column
  std::vector<double> values;          // n_subjects x n_dims, row-major
  std::vector<std::size_t> lines;      // 1-based line of each subject's row
  std::size_t n_subjects = 0;
  std::size_t n_dims = 0;
  std::size_t missing_cells = 0;       // cells read as missing (NaN in values)
  std::vector<std::string> notes;      // what the reader accepted but the user should know

  // The subject as a user finds it in the file: its identifier, or its line.
  std::string subject_name(std::size_t subject) const;
};

// A rejection at a place in the input. line and column count from 1; 0 means
// the whole input (line) or the whole row (column).
class TableError : public std::runtime_error {
 public:
  TableError(std::size_t line, std::size_t column, const std::string& what)
      : std::runtime_error(what), line(line), column(column) {}
  std::size_t line;
  std::size_t column;
};

// The longest line any reader of the command takes: far beyond any table a
// fit can use, and a bound on what a file without line breaks costs.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

// One physical line at a time from a byte stream, with its 1-based number;
// the CR of a CRLF ending is dropped. A NUL byte (no text holds one) or a
// line longer than max_line_bytes is refused as soon as it is read, with a
// TableError naming its line.
class LineReader {
 public:
  explicit LineReader(ByteReader read) : read_(std::move(read)) {}

  // The next line, valid until the next call; false at the end.
  bool next(std::string_view& line, std::size_t& number);

  // The next lines, at least `want` bytes of them where the input has that
  // many, as they stand in the input (line breaks and CRs kept), valid until
  // the next call; `first` is the number of the first. They end with a line
  // break or the input, and hold no NUL byte (the line with one is refused
  // when it comes first). A line longer than max_line_bytes is for the
  // caller to refuse, as next() does. The caller counts them and says how
  // many they were with counted_lines() before it asks for more (it can do
  // so in parallel). false at the end.
  bool next_lines(std::string_view& lines, std::size_t& first, std::size_t want);
  void counted_lines(std::size_t count) { line_ += count; }

  // Bytes handed out so far, line breaks included.
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool fill();
  ByteReader read_;
  std::string buffer_;
  std::size_t start_ = 0;    // of the line not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line break
  std::size_t line_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t nul_ = std::string::npos;  // the first NUL byte in buffer_, if any
  bool end_ = false;
};

// What a reader reports as it goes, and what it may know ahead.
struct ReadHooks {
  // The bytes of text expected (0: unknown): the table is reserved from it.
  std::uint64_t expected_bytes = 0;
  // Called every few thousand rows and at the end with the bytes and rows
  // read so far.
  std::function<void(std::uint64_t bytes, std::size_t rows)> progress;
  // Threads that parse the rows side by side, each a piece of this many
  // bytes at a time (the table and the first error the same whatever the
  // count); 1: the rows are read one by one on the calling thread.
  unsigned threads = 1;
  std::size_t piece_bytes = std::size_t{1} << 20;
};

// Parses delimited text. The separator, unless given, is found in the header
// row: a tab; else a semicolon or a comma between cells (not both); else runs
// of blanks (R's write.table default). Cells may be double-quoted ("" inside
// for a quote); spaces around cells and a trailing CR are dropped; blank
// lines are skipped; a delimiter ending every line is no cell. A header one
// cell shorter than the rows (R's layout) names the columns after the first,
// which then holds the row names. The first column holds identifiers when
// its header is empty or the first subject's cell in it is neither a number
// nor missing, or when --id-column names it. With `missing_allowed`, an empty
// cell, NA, NaN (any case) and . are missing cells, NaN in Table::values;
// without, they are refused with a message that names the option that reads
// them. A header of numbers, a dimension of distinct integers under an
// identifier's name, and an identifier on two rows are refused naming the
// option that reads the file. Throws TableError.
Table parse_table(LineReader& lines, const ReadOptions& read, bool missing_allowed, const ReadHooks& hooks = {});
Table parse_table(LineReader& lines, bool missing_allowed = false);
Table parse_table(std::string_view text, bool missing_allowed = false);
Table parse_table(std::string_view text, const ReadOptions& read, bool missing_allowed);

// Whether a cell reads as a missing value: empty, NA, NaN (any case) or ".".
bool missing_cell(std::string_view cell);

// A short printable rendering of a cell for messages: at most 40 characters,
// control and non-ASCII bytes escaped.
std::string quote_cell(std::string_view cell);

}  // namespace exlatent::cli
