// The data reader on its own: formats it accepts, and where it says a table
// goes wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "table.hpp"

namespace exlatent::cli {
namespace {

// What parse_table must return for `text`: values row by row, and ids and truth empty where the
// table has no such column. Truth stays text, so "01" keeps its leading zero.
struct Accepted {
  const char* name;
  std::string text;
  std::vector<std::string> ids;
  std::vector<std::string> dims;
  std::vector<double> values;
  std::vector<std::string> truth;
};

TEST(Table, AcceptsTheFormatsUsersHave) {
  // The cases also fix finer rules: a leading plus sign is allowed, an empty first header marks an
  // identifier column even if its cells are integers, and a doubled quote inside quotes stands for
  // one quote.
  const std::vector<Accepted> cases = {
      {"tab with ids", "gene\ta\tb\ng1\t1.5\t-2\ng2\t0\t3e-1\n", {"g1", "g2"}, {"a", "b"}, {1.5, -2, 0, 0.3}, {}},
      {"comma, no ids, no final newline", "a,b,c\n1,2,3\n4,5,6", {}, {"a", "b", "c"}, {1, 2, 3, 4, 5, 6}, {}},
      {"CRLF, BOM, blank lines, blanks around cells", "\xEF\xBB\xBFid, x , y\r\n\r\n s1 , +1 , 2 \r\n\r\n",
       {"s1"}, {"x", "y"}, {1, 2}, {}},
      {"quoted as R writes it, empty first header", "\"\",\"x\",\"y\"\n\"1\",0.5,\"2\"\n\"2\",1,2\n",
       {"1", "2"}, {"x", "y"}, {0.5, 2, 1, 2}, {}},
      {"quoted delimiter and quote in an id", "id,x,y\n\"a,\"\"b\"\"\",1,2\n", {"a,\"b\""}, {"x", "y"}, {1, 2}, {}},
      {"truth column anywhere is not a dimension", "id\ttruth\td1\td2\ns1\t01\t1\t2\n", {"s1"}, {"d1", "d2"},
       {1, 2}, {"01"}},
      {"numeric truth without ids", "d1\td2\ttruth\n1\t2\t11\n", {}, {"d1", "d2"}, {1, 2}, {"11"}},
      {"underflow reads as 0", "a,b\n1e-400,-1e-400\n", {}, {"a", "b"}, {0.0, -0.0}, {}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const Table t = parse_table(c.text);
    EXPECT_EQ(t.ids.strings(), c.ids);
    EXPECT_EQ(t.dim_names, c.dims);
    // Vectors of doubles are compared with ==, so values must match to the last bit, except that
    // 0.0 and -0.0 count as equal: the underflow case does not test the sign.
    EXPECT_EQ(t.values, c.values);
    EXPECT_EQ(t.truth.strings(), c.truth);
    EXPECT_EQ(t.n_dims, c.dims.size());
    // The expected values hold one number for each subject and dimension, so this checks
    // n_subjects without a field of its own, as in 2 * 3 = 6 for the second case.
    EXPECT_EQ(t.n_subjects * t.n_dims, c.values.size());
  }
}

// ReadOptions from a few of the command line's words.
ReadOptions options(std::initializer_list<std::pair<std::string, std::string>> given) {
  // Starts from the defaults, and words not matched below are ignored without an error, so a
  // misspelt option in a case would test the default reading.
  ReadOptions r;
  for (const auto& [option, value] : given) {
    // Any value but "whitespace" gives Tab, so a case needing another separator must set the field
    // itself.
    if (option == "sep") r.sep = value == "whitespace" ? Separator::Whitespace : Separator::Tab;
    if (option == "decimal") r.decimal = value[0];
    // The value is not looked at; cases pass an empty one to fill the pair.
    if (option == "no-header") r.header = false;
    if (option == "id-column") r.id_column = value;
    if (option == "columns") r.columns = parse_column_picks(value);
    if (option == "exclude") r.exclude = parse_column_picks(value);
  }
  return r;
}

// A case with options has no expected truth column; one that needs it belongs with the cases
// above.
struct Read {
  const char* name;
  std::string text;
  ReadOptions read;
  std::vector<std::string> ids;
  std::vector<std::string> dims;
  std::vector<double> values;
};

TEST(Table, ReadingOptionsAndTheLayoutsTheyAllow) {
  // Chosen columns come out in the file's order, whatever the order of the picks: "d,b" gives b
  // and d with 2 and 4. Without a header the names d1, d2 count dimensions, not file columns, so
  // with column 2 as identifiers the third column is d2.
  const std::vector<Read> cases = {
      {"blanks, quoted cells with blanks inside", "\"a b\"  c\n\"x y\"  1 2\n", {}, {"x y"}, {"a b", "c"}, {1, 2}},
      {"R's header one cell short", "a\tb\nr1\t1\t2\n", {}, {"r1"}, {"a", "b"}, {1, 2}},
      {"a final delimiter, blanks after it", "a;b; \n1,5;2; \n", {}, {}, {"a", "b"}, {1.5, 2}},
      {"semicolons take decimal points too", "a;b\n1.5;-2,25\n", {}, {}, {"a", "b"}, {1.5, -2.25}},
      {"a header counting the columns", ",0,1\ns1,5,6\n", {}, {"s1"}, {"0", "1"}, {5, 6}},
      {"no header: d1 ... dJ", "1\t2\n3\t4\n", options({{"no-header", ""}}), {}, {"d1", "d2"}, {1, 2, 3, 4}},
      {"no header, ids found, final tab", "s1\t1\t2\t\ns2\t3\t4\t\n", options({{"no-header", ""}}), {"s1", "s2"},
       {"d1", "d2"}, {1, 2, 3, 4}},
      {"id column by name, anywhere", "a\tkey\tb\n1\t7\t2\n", options({{"id-column", "key"}}), {"7"}, {"a", "b"},
       {1, 2}},
      {"id column by number, no header", "1\t2\t3\n", options({{"no-header", ""}, {"id-column", "2"}}), {"2"},
       {"d1", "d2"}, {1, 3}},
      {"columns by name keep the file's order", "a\tb\tc\td\n1\t2\t3\t4\n", options({{"columns", "d,b"}}), {},
       {"b", "d"}, {2, 4}},
      {"columns by range", "a\tb\tc\td\n1\t2\t3\t4\n", options({{"columns", "1,3-4"}}), {}, {"a", "c", "d"},
       {1, 3, 4}},
      {"excluded by name and number", "a\tb\tc\td\n1\t2\t3\t4\n", options({{"exclude", "a,3"}}), {}, {"b", "d"},
       {2, 4}},
      {"decimal commas asked for", "a\tb\n1,5\t2\n", options({{"decimal", ","}}), {}, {"a", "b"}, {1.5, 2}},
      {"a given separator", "a b\tc\n1\t2\n", options({{"sep", "tab"}}), {}, {"a b", "c"}, {1, 2}},
  };
  for (const Read& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching the error here reports its message under the case's name and lets the remaining
    // cases run; uncaught, it would end the test at the first one.
    try {
      const Table t = parse_table(c.text, c.read, true);
      EXPECT_EQ(t.ids.strings(), c.ids);
      EXPECT_EQ(t.dim_names, c.dims);
      EXPECT_EQ(t.values, c.values);
    } catch (const TableError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// `message` is a fragment to be found anywhere in the error's text, so a case can pin down the
// advice without the words around it.
struct Refused {
  const char* name;
  std::string text;
  ReadOptions read;
  const char* message;
};

TEST(Table, RefusalsNameTheOptionThatReadsTheFile) {
  // A table that reads well by itself, so in the cases using it only the options can be the cause
  // of the refusal.
  const std::string abc = "a\tb\tc\n1\t2\t3\n";
  const std::vector<Refused> cases = {
      {"a header of numbers", "0.5,1.5\n1,2\n", {}, "line 1 looks like data, not a header: use --no-header"},
      {"after blank lines", "\n\n0.5,1.5\n1,2\n", {}, "line 3 looks like data"},
      {"identifiers and numbers", "s1\t0.5\t1\n", {}, "line 1 looks like data"},
      {"an id column of integers", "ID\ta\tb\n1\t0.5\t1\n2\t1\t2\n", {},
       "column 'ID' looks like identifiers: use --id-column ID, or --columns to choose the dimensions"},
      {"probe_id, awkward name", "x\tprobe id\tb\n1\t1\t1\n2\t2\t2\n", {}, "use --id-column 2,"},
      {"a repeated name", "id\ta\tb\nx\t1\t2\ny\t1\t2\nx\t1\t2\n", {}, "'x' is on lines 2 and 4"},
      {"the first repeat found, not the first name", "id,a,b\nq,1,2\np,1,2\np,1,2\nq,1,2\n", {},
       "'p' is on lines 3 and 4"},
      {"; and , between cells", "a;b,c\n1;2,3\n", {}, "--sep semicolon or --sep comma"},
      {"a decimal comma", "a\tb\n1,5\t2\n", {}, "'1,5' is not a number in column 'a'; for decimal commas give --decimal ,"},
      {"decimal commas with commas between", "a,b\n1,2\n", options({{"decimal", ","}}), "--decimal , needs a separator"},
      {"an unknown column", abc, options({{"columns", "a,z"}}), "--columns: no column is named 'z'"},
      {"a column beyond", abc, options({{"exclude", "2-9"}}), "--exclude: column 9 is beyond the 3 columns"},
      {"names without a header", "1\t2\n", options({{"no-header", ""}, {"columns", "a"}}), "chosen by number"},
      {"an unknown id column", abc, options({{"id-column", "key"}}), "--id-column: no column is named 'key'"},
      {"an id column among the dimensions", abc, options({{"id-column", "a"}, {"columns", "a,b"}}),
       "--id-column and --columns both name column 'a'"},
      {"too few columns chosen", abc, options({{"columns", "b"}}), "1 dimension column; a fit needs at least 2"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_table(c.text, c.read, true);
      // Reached only if nothing was thrown, for without this line a table wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const TableError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Missing cells refused by --missing error say so.
  ReadOptions strict;
  // The message is compared whole here: the reason in brackets must follow the plain wording that
  // an NA cell gets without this option.
  strict.missing = MissingCells::Error;
  try {
    parse_table("a,b\n1,NA\n", strict, false);
    ADD_FAILURE() << "accepted";
  } catch (const TableError& e) {
    EXPECT_STREQ(e.what(), "'NA' is not a number in column 'b' (--missing error refuses missing cells)");
  }
}

TEST(Table, RepeatedIdentifiersKeptWhenAskedWithANote) {
  ReadOptions read;
  read.allow_duplicate_ids = true;
  const Table t = parse_table("id,a,b\nx,1,2\ny,1,2\nx,1,2\ny,3,4\n", read, true);
  EXPECT_EQ(t.ids.strings(), (std::vector<std::string>{"x", "y", "x", "y"}));
  ASSERT_EQ(t.notes.size(), 1u);
  EXPECT_EQ(t.notes[0], "identifier 'x' is on lines 2 and 4 (2 repeats in all); kept, as --allow-duplicate-ids asks");
}

// The hooks: the table reserved from the expected size (none, too small,
// right or too large: the same table), and the progress told bytes and rows at the end.
TEST(Table, ReservedFromTheExpectedSizeAndTellsItsProgress) {
  std::string text = "id\ta\tb\n";
  // Subject s has s % 7 + 0.5 in the first dimension and -1 in the second, so a row that is lost
  // or moved shows in the last one.
  for (int s = 0; s < 1000; ++s) text += "s" + std::to_string(s) + "\t" + std::to_string(s % 7) + ".5\t-1\n";
  // The largest: what a gzip trailer may claim, 1032 times the file.
  for (const std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{3000}, std::uint64_t(text.size()),
                                       std::uint64_t(text.size()) * 1032}) {
    SCOPED_TRACE(expected);
    std::string_view rest = text;
    // Stands in for a file: it hands out at most `size` bytes, moves `rest` past them, and returns
    // 0 once the text is used up. `rest` is held by reference, so it must outlive the reader.
    LineReader lines([&rest](char* buffer, std::size_t size) {
      const std::size_t n = std::min(size, rest.size());
      std::memcpy(buffer, rest.data(), n);
      rest.remove_prefix(n);
      return n;
    });
    std::uint64_t bytes = 0;
    std::size_t rows = 0;
    ReadHooks hooks;
    hooks.expected_bytes = expected;
    // Each call overwrites the last, so after parsing the two variables hold what the final call
    // reported.
    hooks.progress = [&](std::uint64_t b, std::size_t r) {
      bytes = b;
      rows = r;
    };
    const Table t = parse_table(lines, ReadOptions{}, true, hooks);
    ASSERT_EQ(t.n_subjects, 1000u);
    EXPECT_EQ(t.ids[999], "s999");
    // The last subject's first dimension: 999 % 7 is 5, so the cell was "5.5".
    EXPECT_EQ(t.values[2 * 999], 5.5);
    // The bytes include the header line, while the rows count subjects only.
    EXPECT_EQ(bytes, text.size());
    EXPECT_EQ(rows, 1000u);
  }
}

// Rows parsed by several threads, each a piece of the file, are the table
// one thread reads, and the first fault in the file is the one told (line,
// column and words), whatever the thread count and piece size: pieces of a
// few bytes put nearly every row in a piece of its own.
TEST(Table, TheSameTableAndFirstErrorOnAnyThreadCount) {
  // The second column runs through "-0", "-1" and "-2", so the tables hold negative zeros, whose
  // sign the comparison of bytes at the end can see.
  const auto rows = [](int n, const std::string& eol) {
    std::string text;
    for (int s = 0; s < n; ++s)
      text += "s" + std::to_string(s) + "\t" + std::to_string(s % 7) + ".25\t-" + std::to_string(s % 3) + eol;
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    ReadOptions read;
  };
  // The separator is given, not left to be found, for the case whose quoted identifiers contain
  // commas themselves.
  ReadOptions comma;
  comma.sep = Separator::Comma;
  const std::vector<Case> cases = {
      {"plain rows with a truth column", "id\ta\tb\ttruth\n" + [&] {
         std::string t;
         for (int s = 0; s < 300; ++s) t += "g" + std::to_string(s) + "\t1.5\t" + std::to_string(s) + "\t" +
                                           (s % 4 ? "up.up" : "up.down") + "\n";
         return t;
       }(), {}},
      {"CRLF, blank lines, no final line break", "id\ta\tb\r\n" + rows(200, "\r\n") + "\r\n\r\nz\t1\t2", {}},
      {"quoted cells, NA and empty cells", "id,a,b\n" + [] {
         std::string t;
         // The test for 5 comes before that for 7, so s = 35 gives NA. Of the 200 rows, 40 have NA
         // and 23 an empty cell.
         for (int s = 0; s < 200; ++s)
           t += "\"q," + std::to_string(s) + "\"," + (s % 5 == 0 ? "NA" : s % 7 == 0 ? "" : "\"3\"") + ",-1e-3\n";
         return t;
       }(), comma},
      {"a bad cell in a late piece", "id\ta\tb\n" + rows(400, "\n") + "s400\t1\tx\n" + rows(20, "\n"), {}},
      {"two faults: the earlier told", "id\ta\tb\n" + rows(150, "\n") + "s150\t1\n" + rows(150, "\n") +
                                           "s301\t1\tbad\n", {}},
      {"a NUL byte after a bad cell", "id\ta\tb\n" + rows(100, "\n") + "s100\tnope\t1\n" + rows(50, "\n") +
                                          std::string("s9\t1\0\t2\n", 8), {}},
      {"a NUL byte on a late line", "id\ta\tb\n" + rows(300, "\n") + std::string("s9\t1\0\t2\n", 8), {}},
      {"a file shorter than one piece", "id\ta\tb\ns1\t1\t2\n", {}},
      {"a repeated identifier", "id\ta\tb\n" + rows(100, "\n") + rows(2, "\n"), {}},
  };
  // Holds either result of a reading, so that two readings can be compared after the fact. When
  // `error` is set, `table` is left as it was constructed.
  struct Outcome {
    Table table;
    std::optional<TableError> error;
  };
  const auto read = [](const std::string& text, const ReadOptions& options, unsigned threads, std::size_t piece) {
    std::string_view rest = text;
    LineReader lines([&rest](char* buffer, std::size_t size) {
      const std::size_t n = std::min(size, rest.size());
      std::memcpy(buffer, rest.data(), n);
      rest.remove_prefix(n);
      return n;
    });
    ReadHooks hooks;
    hooks.expected_bytes = text.size();
    hooks.threads = threads;
    hooks.piece_bytes = piece;
    Outcome o;
    try {
      o.table = parse_table(lines, options, true, hooks);
    } catch (const TableError& e) {
      // The error is copied out because the caught object does not outlive its handler.
      o.error = e;
    }
    return o;
  };
  for (const Case& c : cases) {
    // The yardstick: one thread, with a piece size of 1 MiB that is larger than any of these
    // texts.
    const Outcome one = read(c.text, c.read, 1, 1 << 20);
    for (const unsigned threads : {2u, 3u, 8u})
      for (const std::size_t piece : {std::size_t{1}, std::size_t{40}, std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads, pieces of " +
                     std::to_string(piece) + " bytes");
        const Outcome many = read(c.text, c.read, threads, piece);
        ASSERT_EQ(one.error.has_value(), many.error.has_value()) << (one.error ? one.error->what() : "")
                                                                 << (many.error ? many.error->what() : "");
        // With an error in both readings there is no table to compare, only the place and the
        // words of the error.
        if (one.error) {
          EXPECT_EQ(many.error->line, one.error->line);
          EXPECT_EQ(many.error->column, one.error->column);
          EXPECT_STREQ(many.error->what(), one.error->what());
          continue;
        }
        const Table &a = one.table, &b = many.table;
        EXPECT_EQ(b.n_subjects, a.n_subjects);
        EXPECT_EQ(b.ids.strings(), a.ids.strings());
        EXPECT_EQ(b.truth.strings(), a.truth.strings());
        EXPECT_EQ(b.lines, a.lines);
        EXPECT_EQ(b.missing_cells, a.missing_cells);
        EXPECT_EQ(b.dim_names, a.dim_names);
        // Must stop the test on a mismatch, since the memcmp below reads a.values.size() doubles
        // from both vectors.
        ASSERT_EQ(b.values.size(), a.values.size());
        // Compared as bytes because == would fail on equal tables with missing cells, NaN being
        // unequal to itself, and would let 0.0 pass for -0.0.
        EXPECT_EQ(std::memcmp(b.values.data(), a.values.data(), a.values.size() * sizeof(double)), 0);
      }
  }
}

// A truth column holds each distinct pattern once: the cells come back in
// their order, through the growth of its index, with empty and near-equal
// texts and texts that are prefixes of each other.
TEST(Table, RecurringTextsKeptOnceAndGivenBackInOrder) {
  std::vector<std::string> cells;
  // One cell in three is "p" with i % 700. As 3 and 700 share no factor, those cells run through
  // all 700 names within the first 2100 steps, and later ones repeat them.
  for (int i = 0; i < 5000; ++i) {
    cells.push_back(i % 3 == 0 ? "up.up.up" : i % 3 == 1 ? "null.null.null" : "p" + std::to_string(i % 700));
    // Empty cells come at i = 0, 997 and so on, and "up.up", a prefix of "up.up.up", at multiples
    // of 1009, so both are first added early and met again after the index has grown.
    if (i % 997 == 0) cells.push_back("");
    if (i % 1009 == 0) cells.push_back("up.up");
  }
  RecurringTextColumn column;
  for (const std::string& c : cells) column.push_back(c);
  EXPECT_EQ(column.strings(), cells);
  EXPECT_EQ(column.distinct(), 704u);  // two patterns, p0 ... p699, "" and up.up
}

TEST(Table, ColumnPicksParseNamesNumbersAndRanges) {
  // A pick is a name or a range of numbers counted from 1, both ends included. A single number is
  // a range of one, so "2" has first and last equal to 2.
  const std::vector<ColumnPick> picks = parse_column_picks("liver,2,4-6");
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_EQ(picks[0].name, "liver");
  EXPECT_EQ(picks[1].first, 2u);
  EXPECT_EQ(picks[1].last, 2u);
  EXPECT_EQ(picks[2].first, 4u);
  EXPECT_EQ(picks[2].last, 6u);
  // An empty list, an empty pick between commas and a range running backwards are refused with
  // std::invalid_argument, not TableError, as the fault lies in the option and not in a table.
  for (const char* bad : {"", "a,,b", "6-4"}) EXPECT_THROW(parse_column_picks(bad), std::invalid_argument) << bad;
}

TEST(Table, RemembersTheLineOfEverySubject) {
  const Table t = parse_table("id,a,b\n\ns1,1,2\n\n\ns2,3,4\n");
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{3, 6}));
  EXPECT_EQ(t.subject_name(1), "subject 's2' (line 6)");
  // subject_name takes an index from 0, but a subject without an identifier is told by its number
  // from 1.
  EXPECT_EQ(parse_table("a,b\n1,2\n").subject_name(0), "subject 1 (line 2)");
}

struct Rejected {
  const char* name;
  std::string text;
  // Both count from 1, and the identifier column is counted too. A 0 means that the fault has no
  // single line, as with an empty file, or no single column, as with a missing dimension.
  std::size_t line, column;
  const char* message;
};

TEST(Table, RejectionsNameLineColumnAndCause) {
  // For a row of the wrong length the column is the first one missing or left over: 3 both for 2
  // cells under a header of 3 and for 3 cells under a header of 2. A number too large, 1e999, is
  // refused as infinite, although one too small is read as 0.
  const std::vector<Rejected> cases = {
      {"empty", "", 0, 0, "the file is empty"},
      {"only blank lines", "\n \n\t\n", 0, 0, "the file is empty"},
      {"header only", "id\ta\tb\n", 1, 0, "not followed by any subject row"},
      {"one dimension", "id\ta\ns1\t1\n", 1, 0, "1 dimension column; a fit needs at least 2"},
      {"truth is not a dimension", "a\ttruth\n1\t0\n", 1, 0, "1 dimension column"},
      {"short row", "a\tb\tc\n1\t2\t3\n4\t5\n", 3, 3, "the row has 2 cells, the header has 3"},
      // (A first row one cell longer than the header is R's layout: row names.)
      {"long row", "a,b\n1,2\n1,2,3\n", 3, 3, "the row has 3 cells, the header has 2"},
      {"text in a later row", "id\ta\tb\ns1\t1\t2\ns2\tx1\t2\n", 3, 2, "'x1' is not a number in column 'a'"},
      {"text where ids were not", "a,b\n1,2\nfoo,3\n", 3, 1, "'foo' is not a number"},
      {"empty cell", "a,b\n1,\n", 2, 2, "'' is not a number"},
      {"NaN", "a,b\n1,nan\n", 2, 2, "the cell is NaN"},
      {"NA as R writes it", "id,a,b\ns,NA,1\n", 2, 2, "'NA' is not a number"},
      {"infinite", "a,b\n-inf,1\n", 2, 1, "the cell is infinite"},
      {"overflow", "a,b\n1e999,1\n", 2, 1, "the cell is infinite"},
      {"partial number", "a,b\n1,1\n1.5e,1\n", 3, 1, "'1.5e' is not a number"},
      {"hexadecimal", "id,a,b\ns,1,0x10\n", 2, 3, "not a number"},
      {"two signs", "id,a,b\ns,+-1,1\n", 2, 2, "not a number"},
      {"unclosed quote", "a,b\n\"1,2\n", 2, 1, "not closed"},
      {"text after a quote", "a,b\n\"1\"x,2\n", 2, 1, "after the closing quote"},
      {"control bytes are escaped", "a,b\n1,\x01\xff\n", 2, 2, "'\\x01\\xff'"},
      {"a NUL byte", std::string("a,b\n1,2\n\n1,\0\n", 13), 4, 0, "a NUL byte"},
      {"a line beyond 16 MiB", "a,b\n" + std::string((16 << 20) + 1, '1'), 2, 0, "longer than 16 MiB"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_table(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TableError& e) {
      // These fields are compared apart from the text, as callers can use them without taking the
      // message to pieces.
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // Messages must stay on one line whatever bytes the cell holds, which is what the command's
      // one-line refusals need.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(Table, LongCellsAreClippedInMessages) {
  // The limit is 40 characters of the cell, with the dots added after them and the quotes around
  // the whole.
  EXPECT_EQ(quote_cell(std::string(100, 'z')), "'" + std::string(40, 'z') + "...'");
}

// The fuzzer probes this far harder; here a quick property on random bytes
// built from the characters that matter: a table or a TableError, and a table
// always consistent in its sizes.
TEST(Table, ArbitraryBytesGiveATableOrAnError) {
  const std::string alphabet = "0123456789.,\t\n\r\"e-+ ianfx\x00\xff";
  // A fixed seed gives the same texts in each run, so a failing trial can be repeated.
  std::mt19937_64 random(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    // Lengths run from 0 to 59, so the empty text is among them, and short texts leave a fair
    // chance of something that reads as a table.
    const std::size_t size = random() % 60;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    try {
      const Table t = parse_table(text);
      ASSERT_GE(t.n_dims, 2u);
      ASSERT_GE(t.n_subjects, 1u);
      ASSERT_EQ(t.values.size(), t.n_subjects * t.n_dims);
      ASSERT_EQ(t.lines.size(), t.n_subjects);
      // Identifiers are all there or not there at all; a table with some of them would break any
      // code that looks them up by subject.
      ASSERT_TRUE(t.ids.empty() || t.ids.size() == t.n_subjects);
      // This reading takes no missing cells, so NaN is ruled out here as well as infinity, unlike
      // in the test below.
      for (double v : t.values) ASSERT_TRUE(std::isfinite(v));
    } catch (const TableError&) {
    }
  }
}

// The same under the reading options, which take other paths through the
// reader: a table whose parts agree in size, or a TableError.
TEST(Table, ArbitraryBytesUnderEveryLayout) {
  // The NUL is added as a single character because a literal turned into a std::string stops at
  // its first NUL.
  const std::string alphabet = std::string("0123456789.,;\t\n\r\" e-+ ianfxNA") + '\0' + "\xff";
  // The first entry is left at the defaults, and the others change one or two fields. The loop
  // takes the count from the vector, so a new layout needs only a larger size and its own lines
  // here.
  std::vector<ReadOptions> layouts(6);
  layouts[1].sep = Separator::Whitespace;
  layouts[2].header = false;
  layouts[3].decimal = ',';
  layouts[3].sep = Separator::Tab;
  layouts[4].allow_duplicate_ids = true;
  layouts[4].id_column = "1";
  // An empty name with the range 1 to 1 picks the first column by number, as --exclude 1 would.
  layouts[5].exclude = {ColumnPick{"", 1, 1}};
  std::mt19937_64 random(54321);
  for (int trial = 0; trial < 6000; ++trial) {
    std::string text;
    const std::size_t size = random() % 60;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    // The layouts take turns, so 6000 trials give 1000 to each of the six.
    const ReadOptions& read = layouts[std::size_t(trial) % layouts.size()];
    try {
      const Table t = parse_table(text, read, trial % 2 == 0);
      ASSERT_GE(t.n_dims, 2u);
      ASSERT_EQ(t.dim_names.size(), t.n_dims);
      ASSERT_EQ(t.values.size(), t.n_subjects * t.n_dims);
      ASSERT_EQ(t.lines.size(), t.n_subjects);
      ASSERT_TRUE(t.ids.empty() || t.ids.size() == t.n_subjects);
      ASSERT_TRUE(t.truth.empty() || t.truth.size() == t.n_subjects);
      std::size_t missing = 0;
      for (double v : t.values) {
        ASSERT_FALSE(std::isinf(v));
        // A missing cell is stored as NaN, so counting them must give the table's own
        // missing_cells. Infinity is ruled out above under all layouts.
        missing += std::isnan(v) ? 1 : 0;
      }
      ASSERT_EQ(missing, t.missing_cells);
    } catch (const TableError&) {
    }
  }
}

}  // namespace
}  // namespace exlatent::cli
