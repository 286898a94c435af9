// The data reader on its own: formats it accepts, and where it says a table
// goes wrong.
#include <gtest/gtest.h>

#include <random>

#include "table.hpp"

namespace exlatent::cli {
namespace {

struct Accepted {
  const char* name;
  std::string text;
  std::vector<std::string> ids;
  std::vector<std::string> dims;
  std::vector<double> values;
  std::vector<std::string> truth;
};

TEST(Table, AcceptsTheFormatsUsersHave) {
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
    EXPECT_EQ(t.values, c.values);
    EXPECT_EQ(t.truth.strings(), c.truth);
    EXPECT_EQ(t.n_dims, c.dims.size());
    EXPECT_EQ(t.n_subjects * t.n_dims, c.values.size());
  }
}

TEST(Table, RemembersTheLineOfEverySubject) {
  const Table t = parse_table("id,a,b\n\ns1,1,2\n\n\ns2,3,4\n");
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{3, 6}));
  EXPECT_EQ(t.subject_name(1), "subject 's2' (line 6)");
  EXPECT_EQ(parse_table("a,b\n1,2\n").subject_name(0), "subject 1 (line 2)");
}

struct Rejected {
  const char* name;
  std::string text;
  std::size_t line, column;
  const char* message;
};

TEST(Table, RejectionsNameLineColumnAndCause) {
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
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(Table, LongCellsAreClippedInMessages) {
  EXPECT_EQ(quote_cell(std::string(100, 'z')), "'" + std::string(40, 'z') + "...'");
}

// The fuzzer probes this far harder; here a quick property on random bytes
// built from the characters that matter: a table or a TableError, and a table
// always consistent in its sizes.
TEST(Table, ArbitraryBytesGiveATableOrAnError) {
  const std::string alphabet = "0123456789.,\t\n\r\"e-+ ianfx\x00\xff";
  std::mt19937_64 random(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    const std::size_t size = random() % 60;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    try {
      const Table t = parse_table(text);
      ASSERT_GE(t.n_dims, 2u);
      ASSERT_GE(t.n_subjects, 1u);
      ASSERT_EQ(t.values.size(), t.n_subjects * t.n_dims);
      ASSERT_EQ(t.lines.size(), t.n_subjects);
      ASSERT_TRUE(t.ids.empty() || t.ids.size() == t.n_subjects);
      for (double v : t.values) ASSERT_TRUE(std::isfinite(v));
    } catch (const TableError&) {
    }
  }
}

}  // namespace
}  // namespace exlatent::cli
