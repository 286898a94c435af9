// Every bad input a user can give: one line on stderr naming the file, line
// and column or the option, exit status 2 for the command line and 1 for the
// data, and no output file, whole or partial.
#include <gtest/gtest.h>

#include <map>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

// Feeds the command faulty tables, start files, options and counts, and checks the exit status,
// the text on stderr and what is left on disk. The helpers and constants at the top build the
// inputs, and a table of cases pairs them with arguments and an expected message. One loop writes
// a row's files, runs the fit, checks it and clears the directory, so each row depends on the row
// before having left nothing. The later tests make a good result set first and try to write over
// it, or give simulate values it must refuse.
std::string wide_table(std::size_t n_dims, std::size_t n_subjects) {
  std::string header = "id", row;
  // The comma operator puts both appends in the loop body, so the header and the rows have the
  // same number of cells: two dimensions and one subject give the lines "id x0 x1" and "s0 0.5
  // 0.5", separated by tabs.
  for (std::size_t j = 0; j < n_dims; ++j) header += "\tx" + std::to_string(j), row += "\t0.5";
  std::string text = header + "\n";
  for (std::size_t s = 0; s < n_subjects; ++s) text += "s" + std::to_string(s) + row + "\n";
  return text;
}

std::string far_subject_table() {
  return read_file(EXLATENT_EXAMPLE_DATA) + "s_far\t60\t60\t60\t60\tup.up.up.up\n";
}

// A sound table of three subjects and two dimensions, so that in the rows using it the fault lies
// in an option, a start file or the output place.
const std::string two_dims = "id\ta\tb\ns1\t-1\t0.5\ns2\t2\t1\ns3\t0\t-2\n";
const std::string start_three_dims =
    R"({"weights":[0.1,0.8,0.1],"delta":0.0016,"means":[[-2,0,2],[-2,0,2],[-2,0,2]],)"
    R"("variances":[[1,1,1],[1,1,1],[1,1,1]]})";
// Sound on its own: with two classes and two dimensions there are 4 - 2 = 2 patterns off the
// diagonal, and 0.4 + 0.4 + 2 x 0.1 = 1. It fails only against a fit that asks for three classes.
const std::string start_two_classes =
    R"({"weights":[0.4,0.4],"delta":0.1,"means":[[-2,2],[-2,2]],"variances":[[1,1],[1,1]]})";
// The weights still sum to 1, so the mass check alone would pass them. Delta is 0, which is also
// refused with sign codes, so the expected message needs the negative weight to be reported first.
const std::string start_negative_weight =
    R"({"weights":[-0.1,0.9,0.2],"delta":0,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,1],[1,1,1]]})";
const std::string start_off_mass =  // 0.2 + 0.5 + 0.2 + 6 x 0.01
    R"({"weights":[0.2,0.5,0.2],"delta":0.01,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,1],[1,1,1]]})";
// Since this start must be refused, the tolerance on the mass has to stay below 1.2e-8.
const std::string start_mass_just_off =  // 1 + 6 x 2e-9: six digits would print 1
    R"({"weights":[0.1,0.8,0.1],"delta":2e-9,"means":[[-2,0,2],[-2,0,2]],)"
    R"("variances":[[1,1,1],[1,1,1]]})";
// The mass is 0.2 + 0.6 + 0.2 = 1 without delta. The row gives no --signs, so it also relies on
// sign codes being on by default.
const std::string start_no_delta =
    R"({"weights":[0.2,0.6,0.2],"delta":0,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,1],[1,1,1]]})";
// A good two-dimension start with the background weights given after it.
std::string start_with_background(const std::string& weights) {
  // The closing brace follows the argument, so the caller passes a complete JSON array, such as
  // [0.5,0.5].
  return R"({"weights":[0.1,0.8,0.1],"delta":0.0016,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,1],[1,1,1]],)"
         R"("background_weights":)" + weights + "}";
}
// The message for this start counts dimensions from 1 and classes from 0, so the zero in the first
// row's third place is "dim 1, class 2". The prior mass is 1 + 6 x 0.0016 = 1.0096, so the row
// also needs the variance to be reported ahead of the mass.
const std::string start_zero_variance =
    R"({"weights":[0.1,0.8,0.1],"delta":0.0016,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,0],[1,1,1]]})";

struct BadInput {
  const char* name;
  // Name to bytes, written into the test directory before the run. A name is given apart from the
  // data argument because the data file may be absent on purpose, and a row may need a second
  // file.
  std::map<std::string, std::string> files;
  std::vector<std::string> args;  // after "fit DATA"
  std::string data;
  int status;
  // Searched for anywhere in stderr, so a row can give only the part that holds on every machine,
  // as the --order m row does by leaving out the sizes.
  std::string message;
};

class BadInputTest : public CliTest {};

TEST_F(BadInputTest, OneLineExitStatusAndNothingWritten) {
  const std::vector<BadInput> cases = {
      {"missing file", {}, {}, "absent.tsv", 1, "absent.tsv: cannot open: No such file or directory"},
      {"empty file", {{"d.tsv", ""}}, {}, "d.tsv", 1, "d.tsv: the file is empty"},
      {"ragged row", {{"d.tsv", "id\ta\tb\ns1\t1\t2\ns2\t1\n"}}, {}, "d.tsv", 1,
       "d.tsv:3:3: the row has 2 cells, the header has 3"},
      {"non-numeric cell", {{"d.tsv", "id\ta\tb\ns1\t1\tx\n"}}, {}, "d.tsv", 1,
       "d.tsv:2:3: 'x' is not a number in column 'b'"},
      {"NaN cell", {{"d.csv", "a,b\n1,2\nNaN,3\n"}}, {}, "d.csv", 1, "d.csv:3:1: the cell is NaN"},
      {"one dimension", {{"d.tsv", "id\ta\ns1\t1\n"}}, {}, "d.tsv", 1,
       "d.tsv:1: the table has 1 dimension column; a fit needs at least 2"},
      {"no subject", {{"d.tsv", "id\ta\tb\n"}}, {}, "d.tsv", 1, "d.tsv:1: the header is not followed by any subject row"},
      {"K below 2", {{"d.tsv", two_dims}}, {"--classes", "1"}, "d.tsv", 2, "--classes: K must be at least 2, got 1"},
      {"sign codes too few", {{"d.tsv", two_dims}}, {"--signs", "-1,1"}, "d.tsv", 2,
       "--signs: 2 codes for 3 classes"},
      {"sign code out of range", {{"d.tsv", two_dims}}, {"--signs", "-1,0,2"}, "d.tsv", 2,
       "--signs: '2' is not a sign code"},
      {"negative thread count", {{"d.tsv", two_dims}}, {"--threads", "-3"}, "d.tsv", 2,
       "--threads: a thread count is 0 (automatic) or more, not -3"},
      {"unknown option", {{"d.tsv", two_dims}}, {"--frobnicate"}, "d.tsv", 2,
       "The following argument was not expected: --frobnicate"},
      {"bad order", {{"d.tsv", two_dims}}, {"--order", "x"}, "d.tsv", 2, "--order"},
      {"several starts in the other order", {{"d.tsv", two_dims}}, {"--order", "m", "--starts", "2"}, "d.tsv", 2,
       "--starts: several starts need --order e"},
      // Even one posterior row is beyond any machine.
      {"pattern row too large", {{"d.tsv", wide_table(30, 1)}}, {}, "d.tsv", 1,
       "d.tsv: K^J = 3^30 patterns need 1534008 GiB for a single subject's posterior row"},
      // 3 GiB a row, 3 TiB the table (or the row already, on a small machine).
      {"pattern table too large to keep", {{"d.tsv", wide_table(18, 1000)}}, {"--posterior"}, "d.tsv", 1,
       "d.tsv: K^J = 3^18 patterns"},
      {"start of the wrong shape", {{"d.tsv", two_dims}, {"s.json", start_three_dims}}, {"--start", "s.json"},
       "d.tsv", 1, "s.json: has 3 rows of means (dimensions), the data have 2"},
      {"start with other classes", {{"d.tsv", two_dims}, {"s.json", start_two_classes}},
       {"--start", "s.json", "--classes", "3"}, "d.tsv", 1, "s.json: has 2 classes, the fit has 3"},
      {"start with a zero variance", {{"d.tsv", two_dims}, {"s.json", start_zero_variance}}, {"--start", "s.json"},
       "d.tsv", 1, "s.json: variances[dim 1, class 2] = 0: variances must be positive"},
      {"start with a negative weight", {{"d.tsv", two_dims}, {"s.json", start_negative_weight}},
       {"--start", "s.json"}, "d.tsv", 1, "s.json: weights[class 0] = -0.1: weights must not be negative"},
      {"start whose prior mass is not 1", {{"d.tsv", two_dims}, {"s.json", start_off_mass}}, {"--start", "s.json"},
       "d.tsv", 1, "s.json: \"weights\" and \"delta\" give a prior mass of 0.96 (the weights plus 6 x delta), not 1"},
      {"start whose prior mass is just beyond the tolerance", {{"d.tsv", two_dims}, {"s.json", start_mass_just_off}},
       {"--start", "s.json"}, "d.tsv", 1,
       "s.json: \"weights\" and \"delta\" give a prior mass of 1.000000012 (the weights plus 6 x delta), not 1"},
      {"start without delta for sign codes", {{"d.tsv", two_dims}, {"s.json", start_no_delta}}, {"--start", "s.json"},
       "d.tsv", 1, "s.json: \"delta\" = 0: with sign codes the fit divides by delta"},
      // Background weights are a distribution over the K classes of the start.
      {"start with background weights for two classes", {{"d.tsv", two_dims}, {"s.json", start_with_background("[0.5,0.5]")}},
       {"--start", "s.json"}, "d.tsv", 1,
       "s.json: \"background_weights\" has 2 entries; the 3 classes of \"weights\" need one each"},
      {"start with a negative background weight",
       {{"d.tsv", two_dims}, {"s.json", start_with_background("[0.6,-0.1,0.5]")}}, {"--start", "s.json"}, "d.tsv", 1,
       "s.json: background_weights[class 1] = -0.1: background weights must be positive"},
      {"start whose background weights miss 1 by 1e-8",
       {{"d.tsv", two_dims}, {"s.json", start_with_background("[0.2,0.6,0.20000001]")}}, {"--start", "s.json"},
       "d.tsv", 1, "s.json: \"background_weights\" sum to 1.00000001, not 1: they are a distribution over the 3 classes"},
      {"start whose background weights leave the non-diagonal patterns nothing",
       {{"d.tsv", two_dims}, {"s.json", start_with_background("[1,1e-200,1e-200]")}}, {"--start", "s.json"}, "d.tsv",
       1, "s.json: \"background_weights\" put so nearly all of the weight on one class that, over 2 dimensions, the "
          "patterns that are not diagonal get no background"},
      // The spread of the data, not of a start the user never gave.
      {"a column whose variance overflows", {{"d.tsv", "id\ta\tb\ns1\t1e308\t1\ns2\t-1e308\t2\ns3\t1e308\t0\n"}}, {},
       "d.tsv", 1, "d.tsv: column 'a': values up to 1e+308 in magnitude are too far apart for their variance"},
      {"two columns of one name", {{"d.tsv", "id\ta\tb\ta\ns1\t1\t2\t3\n"}}, {}, "d.tsv", 1,
       "d.tsv:1:4: columns 2 and 4 are both named 'a'"},
      // 344 MB a row, 3.4 TB the table: only the order holds it.
      {"a table too large for --order m", {{"d.tsv", wide_table(16, 10000)}}, {"--order", "m"}, "d.tsv", 1,
       "of this machine; the table is kept for --order m; without it the fit streams it"},
      // Ranges said in words a reader takes in, without a 309-digit bound.
      {"no start", {{"d.tsv", two_dims}}, {"--starts", "0"}, "d.tsv", 2, "--starts: must be 1 or more, got 0"},
      {"negative tolerance", {{"d.tsv", two_dims}}, {"--tol", "-1"}, "d.tsv", 2,
       "--tol: must be a finite number >= 0, got -1"},
      {"negative iteration cap", {{"d.tsv", two_dims}}, {"--max-iter", "-1"}, "d.tsv", 2,
       "--max-iter: must be 0 or more, got -1"},
      {"unwritable output directory", {{"d.tsv", two_dims}, {"plain", "a file"}}, {"--out", "plain/out"}, "d.tsv", 1,
       "plain/out: cannot create the output directory"},
      {"numerical breakdown", {{"d.tsv", far_subject_table()}}, {}, "d.tsv", 1,
       "d.tsv: numerical breakdown in the starting pass: the likelihood of subject 's_far' (line 2002) is 0 or not "
       "finite with exact numerics; rerun with --numerics factorised"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : c.files) write_file(path(name), bytes);
    // Each run asks for a trace and a picture, so the checks below cover those files too. Exact
    // numerics are fixed here because the rows on pattern counts and on the breakdown concern a
    // fit that enumerates patterns.
    std::vector<std::string> args{"fit", c.data, "--numerics", "exact", "--trace", "trace.txt", "--plot", "fit.svg"};
    // A row may bring its own --out, as the one whose parent "plain" is an ordinary file does; the
    // default is added only when it does not.
    if (std::find(c.args.begin(), c.args.end(), "--out") == c.args.end()) args.insert(args.end(), {"--out", "out"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, c.status);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With the count of one newline below, it holds the report to a single line.
    EXPECT_EQ(r.err.rfind("exlatent: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    // Comparing the whole listing, not just the known output names, also catches a partial file
    // under a temporary name.
    EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(path("trace.txt")));
    EXPECT_FALSE(std::filesystem::exists(path("fit.svg")));
    // The inputs and the output directory go first, so that whatever the last check still finds
    // was left by the command. That check also guarantees the next row an empty directory.
    for (const auto& [name, bytes] : c.files) std::filesystem::remove_all(path(name));
    std::filesystem::remove_all(path("out"));
    EXPECT_EQ(files_under(dir()), std::vector<std::string>{}) << "left behind";
  }
}

// A trace or picture over one of the results, or over each other, would
// lose what it replaces: refused before anything is read or written.
TEST_F(BadInputTest, TraceAndPictureKeepClearOfTheResults) {
  write_file(path("d.tsv"), two_dims);
  // A real result set must exist first, since the cases below aim at its files. Two iterations are
  // enough, as the run need only succeed.
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--max-iter", "2", "--out", "out"}).status, 0);
  const std::string earlier = read_file(path("out/params.json"));
  // A relative link target is resolved from the link's own directory, here the test directory, so
  // the link reaches the loglik.tsv just written.
  std::filesystem::create_symlink("out/loglik.tsv", path("link"));
  // The clashes are spelled differently from the result paths: "./out/../out/subjects.tsv" and
  // "link" match only once they are resolved, so comparing the option's text with the names would
  // miss them.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--plot", "out/params.json"}, "--plot: out/params.json is params.json of the output directory out"},
      {{"--trace", "./out/../out/subjects.tsv"}, "--trace: ./out/../out/subjects.tsv is subjects.tsv"},
      {{"--trace", "link"}, "--trace: link is loglik.tsv of the output directory out"},
      // Not made by this run, but part of the set that it replaces.
      {{"--plot", "out/posterior.tsv"}, "--plot: out/posterior.tsv is posterior.tsv"},
      {{"--trace", "f.txt", "--plot", "f.txt"}, "--trace and --plot: both name f.txt"},
      {{"--trace", "-", "--plot", "-"}, "--trace and --plot: both name -"},
  };
  for (const auto& [more, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> args{"fit", "d.tsv", "--out", "out"};
    args.insert(args.end(), more.begin(), more.end());
    const CommandRun r = run(args);
    // The status is 2 because the fault lies in the options; the data file itself is good.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("exlatent: " + message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("out/params.json")), earlier);
    // Neither option may have created the shared file before the clash between them was noticed.
    EXPECT_FALSE(std::filesystem::exists(path("f.txt")));
  }
}

TEST_F(BadInputTest, SimulateRefusesBadCounts) {
  // The negative counts come as separate arguments, so the expected messages also need "-5" and
  // "-1" to be read as values of the option before them and not as unknown options.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"simulate", "--subjects", "0", "--dims", "3"}, "--subjects: at least 1 subject is needed"},
      {{"simulate", "--subjects", "-5", "--dims", "3"}, "--subjects: at least 1 subject is needed"},
      {{"simulate", "--subjects", "5", "--dims", "1"}, "--dims: at least 2 dimensions are needed, got 1"},
      {{"simulate", "--subjects", "5", "--dims", "-1"}, "--dims: at least 2 dimensions are needed, got -1"},
      {{"simulate", "--subjects", "5"}, "--dims is required unless --params gives the dimensions"},
      {{"simulate", "--subjects", "5", "--dims", "3", "--classes", "1"}, "--classes: K must be at least 2, got 1"},
  };
  for (const auto& [args, message] : cases) {
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, 2);
    // The whole of stderr is compared here, so a second line or any added words would fail.
    EXPECT_EQ(r.err, "exlatent: " + message + "\n");
  }
}

TEST_F(BadInputTest, SimulateNamesTheParamsFile) {
  // Both weights and delta are 0, so no pattern has any weight and there is no distribution to
  // draw from. The fault sits in a file, not in the options, hence status 1 below.
  write_file(path("p.json"), R"({"weights":[0,0],"delta":0,"means":[[-2,2],[-2,2]],"variances":[[1,1],[1,1]]})");
  const CommandRun r = run({"simulate", "--subjects", "5", "--params", "p.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exlatent: p.json: the prior weights sum to 0: simulate needs a positive total\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace exlatent::cli::testing
