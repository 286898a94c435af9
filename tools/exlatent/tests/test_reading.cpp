// One table written the ways users' tools write it (R, pandas, spreadsheets,
// by hand), each read to the same fit or refused with a message that names
// the option that reads it.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

// Tables are flat vectors of 90 * 3 = 270 cells, row by row, with subject s and dimension j at s *
// n_dims + j. Cases below such as --columns 2-4 count on exactly three dimensions.
constexpr std::size_t n_subjects = 90, n_dims = 3;

// Three groups of subjects (down, null, up on every dimension), each value
// with four decimals, so every writer writes it exactly and every reader gets
// the same double.
std::vector<std::string> cell_texts() {
  std::vector<std::string> cells;
  // A fixed start gives the same cells on each call, which matters because the tables under
  // comparison are built from separate calls.
  std::uint64_t state = 12345;
  for (std::size_t s = 0; s < n_subjects; ++s)
    for (std::size_t j = 0; j < n_dims; ++j) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits fit a double exactly: dividing by 2^53 gives [0, 1), and * 2 - 1 stretches
      // that to [-1, 1).
      const double noise = double(state >> 11) / double(std::uint64_t{1} << 53) * 2 - 1;
      // With the noise added, the groups lie within -4 to -2, -1 to 1 and 2 to 4, so they cannot
      // overlap.
      const double shift = s % 3 == 0 ? -3.0 : s % 3 == 1 ? 0.0 : 3.0;
      double value = std::round((shift + noise) * 10000) / 10000;
      // Minus zero also compares equal to 0, so neither "0.0000" nor "-0.0000" reaches a table and
      // no result hangs on how a tool writes the sign of zero.
      if (value == 0) value = 0.0001;
      char text[32];
      std::snprintf(text, sizeof text, "%.4f", value);
      cells.emplace_back(text);
    }
  return cells;
}

// The table with `sep` between cells and `decimal` as the decimal mark; rows
// led by "g<n>" when `ids`, a header of `dim1`... unless `header` is false.
struct Layout {
  // The defaults describe ref.tsv, the file the others are compared with, so changing one changes
  // the reference of the tests here.
  std::string sep = "\t";
  char decimal = '.';
  bool header = true;
  bool ids = true;
  std::string id_header = "id";
  bool id_in_header = true;  // false: R's header, one cell shorter than the rows
  std::string line_end = "\n";
  std::string after_row;     // text after the last cell of every line
  std::string quote;         // around every header cell and identifier
};

// The default layout changed by `change`.
template <class Change>
Layout layout(Change change) {
  Layout l;
  change(l);
  return l;
}

// The cells are text already, so their digits reach the file unchanged apart from the decimal
// mark. Numbers are left unquoted whatever l.quote says.
std::string write_table(const Layout& l, std::vector<std::string> cells = cell_texts()) {
  std::string out;
  auto q = [&](const std::string& s) { return l.quote + s + l.quote; };
  if (l.header) {
    // Without this cell the header has 3 cells and the rows 4, which is how R's write.table marks
    // row names.
    if (l.ids && l.id_in_header) out += q(l.id_header) + l.sep;
    for (std::size_t j = 0; j < n_dims; ++j) out += q("dim" + std::to_string(j + 1)) + (j + 1 < n_dims ? l.sep : "");
    out += l.after_row + l.line_end;
  }
  for (std::size_t s = 0; s < n_subjects; ++s) {
    if (l.ids) out += q("g" + std::to_string(s + 1)) + l.sep;
    for (std::size_t j = 0; j < n_dims; ++j) {
      std::string cell = cells[s * n_dims + j];
      // The change is made on a copy of the cell: "-3.1416" goes out as "-3,1416" while `cells`
      // keeps its point.
      if (l.decimal != '.')
        for (char& c : cell)
          if (c == '.') c = l.decimal;
      out += cell + (j + 1 < n_dims ? l.sep : "");
    }
    out += l.after_row + l.line_end;
  }
  return out;
}

std::string gzip_of(const std::string& text) {
  // compressBound covers deflate data in a zlib wrapper. The 64 spare bytes leave room for the
  // longer gzip header and trailer, so one deflate call can finish.
  std::string out(compressBound(uLong(text.size())) + 64, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper in place of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case. It is cut to the bytes written, or the file would end
  // in stray zeros after the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Which subjects' names a fit's subjects.tsv holds.
enum class Ids { Reference, Numbered, Unchecked };

// What a file must give: the fit of `same_as`, or a refusal with this message.
struct Expect {
  std::string same_as;  // "ref" or "missing" (the reference with missing cells)
  // Reference asks for the names in the reference's output, Numbered for "1" to "90" as given to a
  // table without identifiers, and Unchecked leaves the names out of the comparison.
  Ids ids;
  std::string refusal;  // set for a refusal: a fragment of the message
};
Expect same(const std::string& reference, Ids ids = Ids::Reference) { return {reference, ids, ""}; }
// A non-empty message is what marks a refusal in check(), so an empty one would be taken for an
// expected fit.
Expect refused(const std::string& message) { return {"", Ids::Unchecked, message}; }

struct FileCase {
  const char* name;
  std::string file;               // in the scratch directory
  std::vector<std::string> args;  // after "fit FILE"
  Expect expect;
};

// A test writes its files, with write_references() before check(), since check() first fits
// ref.tsv and missing.tsv. Fits share the output directory "out", so fit() copies what it needs
// from there before the next run.
class ReadingTest : public CliTest {
 protected:
  struct Fit {
    // Kept as the JSON number's text, so that two fits agree only if the log-likelihood has the
    // same digits, with no tolerance.
    std::string loglik;
    std::vector<std::string> ids;
  };

  // Returns nothing if the command fails. `r` is filled either way, so the caller can look at the
  // status and standard error of a refusal.
  std::optional<Fit> fit(const std::string& file, const std::vector<std::string>& args, CommandRun& r) {
    std::vector<std::string> all{"fit", file, "--quiet", "--max-iter", "20", "--out", "out"};
    all.insert(all.end(), args.begin(), args.end());
    r = run(all);
    if (r.status != 0) return std::nullopt;
    Fit f;
    f.loglik = json::parse(read_file(path("out/params.json")))["loglik"].dump();
    const std::string subjects = read_file(path("out/subjects.tsv"));
    // Starts after the header line and takes the text before the first tab of each line. The step
    // to the next line relies on the last line ending in a line break too.
    for (std::size_t at = subjects.find('\n') + 1; at < subjects.size(); at = subjects.find('\n', at) + 1)
      f.ids.push_back(subjects.substr(at, subjects.find('\t', at) - at));
    return f;
  }

  void check(const std::vector<FileCase>& cases) {
    CommandRun r;
    std::map<std::string, Fit> refs;
    for (const char* ref : {"ref", "missing"}) {
      const std::optional<Fit> f = fit(std::string(ref) + ".tsv", {}, r);
      // ASSERT leaves only check(), and needs it to return void. Without both references there is
      // nothing to compare the cases with.
      ASSERT_TRUE(f) << r.err;
      refs[ref] = *f;
    }
    std::vector<std::string> numbered;
    for (std::size_t s = 1; s <= n_subjects; ++s) numbered.push_back(std::to_string(s));
    for (const FileCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::optional<Fit> f = fit(c.file, c.args, r);
      // A refusal has four parts: status 1, a message starting with the program and the file, the
      // expected fragment, and exactly one line break, so one line of output even though the
      // fragment may sit anywhere in it.
      if (!c.expect.refusal.empty()) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("exlatent: " + c.file + ":"), 0u) << r.err;
        EXPECT_NE(r.err.find(c.expect.refusal), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        continue;
      }
      // A case that should fit but fails ends check() here, so the cases after it do not run; a
      // refusal with wrong words lets them go on.
      ASSERT_TRUE(f) << r.err;
      const Fit& ref = refs.at(c.expect.same_as);
      EXPECT_EQ(f->loglik, ref.loglik);
      if (c.expect.ids == Ids::Reference) {
        EXPECT_EQ(f->ids, ref.ids);
      } else if (c.expect.ids == Ids::Numbered) {
        EXPECT_EQ(f->ids, numbered);
      }
    }
  }

  // The reference and its variant with missing cells.
  void write_references() {
    write_file(path("ref.tsv"), write_table(Layout{}));
    std::vector<std::string> cells = cell_texts();
    // Index 4 is 1 * 3 + 1, subject g2 in dim2, and index 50 is 16 * 3 + 2, subject g17 in dim3,
    // so no subject loses more than one cell.
    cells[4] = "NA";
    cells[50] = "NA";
    write_file(path("missing.tsv"), write_table(Layout{}, cells));
  }

  // Runs `command` in the scratch directory; false if it fails.
  bool shell(const std::string& command) const {
    // The output is thrown away because only the exit status counts: the same call probes for a
    // program and runs a script. The quotes allow blanks in the directory's path.
    return std::system(("cd '" + dir().string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(ReadingTest, FilesWrittenByHandReadRightOrAreRefused) {
  auto write = [this](const std::string& name, const std::string& text) { write_file(path(name), text); };
  write_references();
  const std::string ref = write_table(Layout{});
  write("headerless.tsv", write_table(layout([](Layout& l) { l.header = l.ids = false; })));
  write("headerless_ids.csv", write_table(layout([](Layout& l) { l.sep = ","; l.header = false; })));
  write("semicolon.csv", write_table(layout([](Layout& l) { l.sep = ";"; l.decimal = ','; })));
  write("comma_decimal.tsv", write_table(layout([](Layout& l) { l.decimal = ','; })));
  write("trailing_tab.tsv", write_table(layout([](Layout& l) { l.after_row = "\t"; })));
  write("whitespace.txt", write_table(layout([](Layout& l) { l.sep = "   "; })));
  write("bom_crlf.csv", "\xEF\xBB\xBF" + write_table(layout([](Layout& l) { l.sep = ","; l.line_end = "\r\n"; })));
  // R's layouts, for machines without R: write.table's and write.csv2's.
  write("r_table.txt", write_table(layout([](Layout& l) { l.sep = " "; l.quote = "\""; l.id_in_header = false; })));
  write("r_table_tab.tsv", write_table(layout([](Layout& l) { l.quote = "\""; l.id_in_header = false; })));
  // The empty id_header is still quoted, so the header line starts with "" and a semicolon, as
  // write.csv2 leaves the name over its row names blank.
  write("r_csv2.csv", write_table(layout([](Layout& l) {
          l.sep = ";";
          l.decimal = ',';
          l.quote = "\"";
          l.id_header = "";
        })));
  write("ref.tsv.gz", gzip_of(ref));
  // Either separator splits both lines into two cells, so the text gives no ground for choosing
  // one.
  write("both.txt", "a;b,c\n1;2,3\n");

  // An integer identifier column named as identifiers are.
  std::string entrez = "entrez\tdim1\tdim2\tdim3\n";
  // The search below takes in the line break and the tab around g7, so that it cannot match the
  // start of g70.
  std::string duplicated = ref;
  {
    // Identifiers 1000 to 1089 stand before the reference's own cells in the same order, so a
    // reading that leaves the first column out of the dimensions must give the reference's fit.
    const std::vector<std::string> cells = cell_texts();
    for (std::size_t s = 0; s < n_subjects; ++s)
      entrez += std::to_string(1000 + s) + "\t" + cells[s * 3] + "\t" + cells[s * 3 + 1] + "\t" + cells[s * 3 + 2] +
                "\n";
    // g4 again on line 8 (the subject g7 was).
    duplicated.replace(duplicated.find("\ng7\t") + 1, 2, "g4");
  }
  write("entrez.tsv", entrez);
  write("duplicated.tsv", duplicated);
  // A column of text among the dimensions.
  std::string noted;
  // The new column comes last, as the fifth, which leaves the identifiers in column 1 and the
  // dimensions in 2 to 4.
  for (std::size_t at = 0, line = 0; at < ref.size(); ++line) {
    const std::size_t end = ref.find('\n', at);
    noted += ref.substr(at, end - at) + (line == 0 ? "\tnote\n" : "\tseen\n");
    at = end + 1;
  }
  write("noted.tsv", noted);

  // Reading entrez.tsv with its identifiers gives 1000 and up, which match neither the reference
  // nor 1 to 90, hence Unchecked. With --columns its first column is not used, and the subjects
  // are numbered.
  check({
      {"a gzip file", "ref.tsv.gz", {}, same("ref")},
      {"R's write.table", "r_table.txt", {}, same("ref")},
      {"R's write.table with tabs", "r_table_tab.tsv", {}, same("ref")},
      {"R's write.csv2", "r_csv2.csv", {}, same("ref")},
      {"BOM, CRLF, commas", "bom_crlf.csv", {}, same("ref")},
      {"semicolons and decimal commas", "semicolon.csv", {}, same("ref")},
      {"tabs and decimal commas", "comma_decimal.tsv", {"--decimal", ","}, same("ref")},
      {"decimal commas unannounced", "comma_decimal.tsv", {}, refused("--decimal ,")},
      {"a tab ending every line", "trailing_tab.tsv", {}, same("ref")},
      {"runs of blanks", "whitespace.txt", {}, same("ref")},
      {"blanks named", "whitespace.txt", {"--sep", "whitespace"}, same("ref")},
      {"headerless", "headerless.tsv", {}, refused("line 1 looks like data, not a header: use --no-header")},
      {"headerless read as such", "headerless.tsv", {"--no-header"}, same("ref", Ids::Numbered)},
      {"headerless with identifiers", "headerless_ids.csv", {}, refused("use --no-header")},
      {"headerless with identifiers read as such", "headerless_ids.csv", {"--no-header"}, same("ref")},
      {"an identifier column of integers", "entrez.tsv", {},
       refused("column 'entrez' looks like identifiers: use --id-column entrez, or --columns")},
      {"an identifier column named", "entrez.tsv", {"--id-column", "entrez"}, same("ref", Ids::Unchecked)},
      {"an identifier column by number", "entrez.tsv", {"--id-column", "1"}, same("ref", Ids::Unchecked)},
      {"the dimensions chosen", "entrez.tsv", {"--columns", "dim1,dim2,dim3"}, same("ref", Ids::Numbered)},
      {"a repeated identifier", "duplicated.tsv", {},
       refused("identifier 'g4' is on lines 5 and 8: subjects need distinct identifiers; --allow-duplicate-ids")},
      {"both ; and , between cells", "both.txt", {}, refused("--sep semicolon or --sep comma")},
      {"a text column", "noted.tsv", {}, refused("'seen' is not a number in column 'note'")},
      {"a text column excluded", "noted.tsv", {"--exclude", "note"}, same("ref")},
      {"the dimensions by range", "noted.tsv", {"--columns", "2-4"}, same("ref")},
      {"missing cells", "missing.tsv", {}, same("missing")},
      {"missing cells refused", "missing.tsv", {"--missing", "error"}, refused("--missing error")},
  });

  // Kept, with a note, when asked; the ids then come as written.
  CommandRun r;
  const std::optional<Fit> kept = fit("duplicated.tsv", {"--allow-duplicate-ids"}, r);
  ASSERT_TRUE(kept) << r.err;
  // fit() passes --quiet, so this also holds the note to appearing in spite of it.
  EXPECT_NE(r.err.find("duplicated.tsv: identifier 'g4' is on lines 5 and 8; kept, as --allow-duplicate-ids asks"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(kept->ids[6], "g4");
}

TEST_F(ReadingTest, FilesWrittenByRReadRight) {
  if (!shell("command -v Rscript")) GTEST_SKIP() << "no Rscript";
  write_references();
  // row.names = 1 turns the id column into row names, which the writers put back in their own
  // ways. R may shorten 2.5000 to 2.5, but the double read is the same.
  ASSERT_TRUE(shell(
      "Rscript -e 'd <- read.delim(\"ref.tsv\", row.names = 1); m <- read.delim(\"missing.tsv\", row.names = 1);"
      "write.csv(d, \"csv.csv\"); write.csv(d, \"csv_norn.csv\", row.names = FALSE); write.csv2(d, \"csv2.csv\");"
      "write.table(d, \"table.txt\"); write.table(d, \"table_tab.tsv\", sep = \"\\t\");"
      "write.table(d, \"table_norn.txt\", row.names = FALSE); write.csv(m, \"missing.csv\")'"));
  // The files written with row.names = FALSE have lost g1 to g90, so their subjects must come back
  // numbered.
  check({
      {"write.csv", "csv.csv", {}, same("ref")},
      {"write.csv without row names", "csv_norn.csv", {}, same("ref", Ids::Numbered)},
      {"write.csv2", "csv2.csv", {}, same("ref")},
      {"write.table", "table.txt", {}, same("ref")},
      {"write.table with tabs", "table_tab.tsv", {}, same("ref")},
      {"write.table without row names", "table_norn.txt", {}, same("ref", Ids::Numbered)},
      {"write.csv with NA", "missing.csv", {}, same("missing")},
  });
}

TEST_F(ReadingTest, FilesWrittenByPandasReadRight) {
  std::string python;
  // The python3 found on the path may lack pandas while the system's has it, so the first that can
  // import it is used.
  for (const char* candidate : {"python3", "/usr/bin/python3"})
    if (shell(std::string(candidate) + " -c 'import pandas'")) {
      python = candidate;
      break;
    }
  if (python.empty()) GTEST_SKIP() << "no Python with pandas";
  write_references();
  // index_col=0 keeps the identifiers out of the data. to_csv leaves missing cells empty unless
  // na_rep is given, so the two files from `m` cover both spellings.
  ASSERT_TRUE(shell(
      python + " -c 'import pandas as pd; d = pd.read_csv(\"ref.tsv\", sep=\"\\t\", index_col=0);"
      "m = pd.read_csv(\"missing.tsv\", sep=\"\\t\", index_col=0);"
      "d.to_csv(\"index.csv\"); d.to_csv(\"no_index.csv\", index=False);"
      "d.reset_index(drop=True).to_csv(\"range_index.csv\"); d.to_csv(\"index.tsv\", sep=\"\\t\");"
      "m.to_csv(\"missing.csv\"); m.to_csv(\"missing_nan.csv\", na_rep=\"NaN\")'"));
  check({
      {"to_csv", "index.csv", {}, same("ref")},
      {"to_csv without the index", "no_index.csv", {}, same("ref", Ids::Numbered)},
      {"to_csv with tabs", "index.tsv", {}, same("ref")},
      {"empty missing cells", "missing.csv", {}, same("missing")},
      {"NaN missing cells", "missing_nan.csv", {}, same("missing")},
  });
  // A range index is read as identifiers 0 ... N - 1.
  CommandRun r;
  // This file is kept out of check() because its identifiers, 0 to 89, match neither the reference
  // nor the numbering from 1.
  const std::optional<Fit> f = fit("range_index.csv", {}, r);
  ASSERT_TRUE(f) << r.err;
  EXPECT_EQ(f->ids.front(), "0");
  EXPECT_EQ(f->ids.back(), std::to_string(n_subjects - 1));
}

TEST_F(ReadingTest, ProgressLinesWhereAsked) {
  write_file(path("ref.tsv"), write_table(Layout{}));
  // Standard error is a file here, no terminal: no progress unless asked.
  CommandRun r = run({"fit", "ref.tsv", "--max-iter", "3", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only progress is ruled out here: other text on standard error would pass, since this run has
  // no --quiet.
  EXPECT_EQ(r.err.find("iteration"), std::string::npos) << r.err;
  r = run({"fit", "ref.tsv", "--max-iter", "3", "--out", "out", "--progress"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("iteration 3  log-likelihood"), std::string::npos) << r.err;
  // With both options given --quiet wins, and standard error must be wholly empty.
  r = run({"fit", "ref.tsv", "--max-iter", "3", "--out", "out", "--progress", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace exlatent::cli::testing
