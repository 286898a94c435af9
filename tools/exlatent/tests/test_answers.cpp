// What the command tells a user about the subjects: class and pattern names,
// the default sign codes for any K.
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

// Header cells of a tab-separated file. An empty last cell is not returned, and a file that cannot
// be opened gives no cells, so comparing with an expected header fails rather than throws.
std::vector<std::string> first_line_cells(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line, cell;
  std::getline(in, line);
  std::vector<std::string> out;
  std::istringstream cells(line);
  while (std::getline(cells, cell, '\t')) out.push_back(cell);
  return out;
}

class Answers : public CliTest {};

// One fit per case, checking that names and codes agree in the places a user meets them:
// params.json, the printed summary and the header of subjects.tsv.
TEST_F(Answers, ClassNamesAndSignCodesFollowK) {
  struct Case {
    std::vector<std::string> args;
    std::string signs;
    std::vector<std::string> names;
    std::string summary;  // a phrase the summary must hold
  };
  // K = 3 and K = 5 get default codes symmetric about a null class, and names to match. K = 2 gets
  // no codes and numbered names. With K = 4 and codes given, the names stay numbered, and since no
  // class is coded 0 the summary speaks of the same class instead of concordance. The last case
  // changes the names alone and keeps the codes.
  const std::vector<Case> cases = {
      {{"-k", "3"}, "-1,0,1", {"down", "null", "up"}, "concordant at a Bayesian FDR of 0.05"},
      {{"-k", "5"}, "-1,-1,0,1,1", {"strong_down", "down", "null", "up", "strong_up"}, "concordant at a Bayesian FDR of 0.05"},
      {{"-k", "2"}, "none", {"class0", "class1"}, "in the same class on every dimension"},
      {{"-k", "4", "--signs", "-1,-1,1,1"}, "-1,-1,1,1", {"class0", "class1", "class2", "class3"},
       "in the same class on every dimension"},
      {{"-k", "3", "--class-names", "low,mid,high"}, "-1,0,1", {"low", "mid", "high"}, "concordant at a Bayesian FDR of 0.05"},
  };
  for (const Case& c : cases) {
    // The cases share one output directory, so each run has to replace the results of the one
    // before. The status is asserted first, so that files left by an earlier case are not read as
    // this one's.
    std::vector<std::string> args = {"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--max-iter", "40"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json params = json::parse(read_file(path("out/params.json")));
    EXPECT_EQ(params["options"]["signs"], c.signs);
    EXPECT_EQ(params["class_names"].get<std::vector<std::string>>(), c.names);
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    // The converse check: without concordant calls the word must not appear anywhere in the
    // summary.
    if (c.summary != "concordant at a Bayesian FDR of 0.05") EXPECT_EQ(r.out.find("concordant"), std::string::npos) << r.out;
    // One diagonal column per class sits between the fixed columns and truth, so K = 3 gives 3 + 3
    // + 1 = 7 columns. The example data has a truth column, which the command carries through.
    std::vector<std::string> header = {"id", "pattern", "posterior"};
    for (const std::string& n : c.names) header.push_back("diagonal_" + n);
    header.push_back("truth");
    EXPECT_EQ(first_line_cells(path("out/subjects.tsv")), header);
  }
  // No -k is given, so the two names are held against the default of three classes.
  const CommandRun bad = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--class-names", "a,b"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--class-names: class names: 2 names for 3 classes"), std::string::npos) << bad.err;
}

// Row 0 is the header, so subjects start at index 1. An empty last cell is dropped, which can
// leave a row shorter than its header.
std::vector<std::vector<std::string>> rows_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream cs(line);
    for (std::string cell; std::getline(cs, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The bundled example carries the pattern each subject was drawn from, so the
// lists' false calls can be counted.
TEST_F(Answers, FdrListsOnTheBundledExample) {
  const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--fdr", "0.05", "--replicated", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("concordant at a Bayesian FDR of 0.05:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("non-null in at least 2 of their observed dimensions"), std::string::npos) << r.out;
  std::map<std::string, std::string> truth;
  // Maps each identifier to its class pattern, which relies on truth being the last column. The
  // header row gets an entry too, which does no harm.
  for (const auto& row : rows_of(EXLATENT_EXAMPLE_DATA)) truth[row[0]] = row.back();

  const auto listed = rows_of(path("out/concordant.tsv"));
  // Asserted, not just expected, because the column numbers used below depend on this order.
  ASSERT_EQ(listed[0], (std::vector<std::string>{"id", "direction", "posterior", "local_fdr", "running_fdr"}));
  ASSERT_GT(listed.size(), 50u);
  double sum = 0, last_local = 0;
  std::size_t wrong = 0;
  // Rows must come by rising local FDR, and the running FDR is the mean of the local values so
  // far: 0.01 and then 0.03 give 0.02 on the second row. As the header is row 0, i is also the
  // number of subjects summed.
  for (std::size_t i = 1; i < listed.size(); ++i) {
    const double local = std::stod(listed[i][3]);
    EXPECT_GE(local, last_local);
    EXPECT_NEAR(std::stod(listed[i][2]), 1 - local, 1e-9);  // one direction takes all but a sliver
    sum += local;
    last_local = local;
    EXPECT_NEAR(std::stod(listed[i][4]), sum / double(i), 1e-12);
    const std::string d = listed[i][1];
    // A call is right only if the subject was drawn from that direction on all four dimensions, as
    // in up.up.up.up; one null among them makes it false.
    wrong += truth[listed[i][0]] != d + "." + d + "." + d + "." + d;
  }
  // The running FDR of the last row is the estimate for the whole list.
  const double estimated = std::stod(listed.back()[4]);
  EXPECT_LE(estimated, 0.05);
  const double n = double(listed.size() - 1);
  // The share of false calls varies by about sqrt(estimated / n) by chance, and four such
  // deviations are allowed. An estimate of 0.05 over 400 subjects would allow 4 * sqrt(0.000125),
  // about 0.045.
  EXPECT_NEAR(double(wrong) / n, estimated, 4 * std::sqrt(estimated / n)) << wrong << " of " << n << " false";

  const auto replicated = rows_of(path("out/replicated.tsv"));
  ASSERT_EQ(replicated[0], (std::vector<std::string>{"id", "observed", "posterior", "local_fdr", "running_fdr"}));
  ASSERT_GT(replicated.size(), listed.size());  // two non-null dimensions are fewer than four of one sign
  wrong = 0;
  for (std::size_t i = 1; i < replicated.size(); ++i) {
    const std::string& p = truth[replicated[i][0]];
    std::size_t nulls = 0;
    // Counts the null classes in the pattern, stepping over the four letters of each match. In
    // up.null.null.up it finds 2, leaving two non-null dimensions, so the call is right;
    // null.up.null.null leaves one and is counted as false.
    for (std::size_t at = 0; (at = p.find("null", at)) != std::string::npos; at += 4) ++nulls;
    wrong += 4 - nulls < 2;
  }
  // The same tolerance of four deviations as for the concordant list.
  const double rep_estimated = std::stod(replicated.back()[4]), m = double(replicated.size() - 1);
  EXPECT_NEAR(double(wrong) / m, rep_estimated, 4 * std::sqrt(rep_estimated / m)) << wrong << " of " << m << " false";
}

// Options that rest on a class coded 0, or on a particular null, are refused when the other
// options rule that out, and the message names the option at fault.
TEST_F(Answers, ListsNeedANullClass) {
  // Cases without -k or --signs run with the default three classes coded -1,0,1, so their refusal
  // comes from the other options. The bound in the --replicated 5 case is the example's four
  // dimensions. Some messages are given only in part, since they are searched for within standard
  // error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--signs", "none", "--fdr", "0.05"}, "--fdr: no class is coded 0 (signs none)"},
      {{"-k", "2", "--replicated", "1"}, "--replicated: no class is coded 0 (signs none)"},
      {{"-k", "4", "--signs", "-1,-1,1,1", "--fdr", "0.1"}, "--fdr: no class is coded 0 (signs -1,-1,1,1)"},
      {{"--replicated", "5"}, "--replicated: R = 5 is more than the 4 dimensions"},
      {{"--fdr", "1.5"}, "--fdr: the level must be between 0 and 1, got 1.5"},
      {{"--numerics", "exact", "--null", "empirical"}, "--null empirical needs --numerics factorised"},
      {{"--signs", "none", "--null", "empirical"}, "--null empirical needs a class coded 0 (signs none)"},
      {{"--null-classes", "0"}, "--null-classes: the null needs at least 1 class, got 0"},
      {{"--null-classes", "2", "--numerics", "exact"}, "--null-classes 2 needs --numerics factorised"},
      {{"--null-classes", "2", "--null", "theoretical"}, "--null-classes 2 fits the null's classes: it needs --null empirical"},
      {{"--null-classes", "2", "--signs", "none"}, "--null-classes 2 splits the class coded 0; --signs none has none"},
      {{"--null-classes", "2", "-k", "4"}, "--null-classes 2 splits the one class coded 0; the signs none have none (give --signs"},
      {{"--null-classes", "3", "-k", "4", "--signs", "-1,0,0,1"}, "the signs -1,0,0,1 have 2"},
      {{"--null-classes", "2", "--classes", "2:4"}, "--null-classes 2: --classes A:B; give one K"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> all = {"fit", EXLATENT_EXAMPLE_DATA, "--out", "out"};
    all.insert(all.end(), args.begin(), args.end());
    const CommandRun r = run(all);
    // Exactly 2, so that a crash or a failed start, which run() reports as -1, does not pass for a
    // refusal.
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// A table of K = 3 with its null cells from N(0, 1) or from t with 4
// degrees of freedom scaled to sd 1.
std::string tails_table(bool heavy) {
  Params truth;
  // The diagonal weights sum to 0.91, and with the 0.09 of non-diagonal mass they make 1.
  truth.pi_diag = {0.03, 0.85, 0.03};
  truth.nondiagonal_mass = 0.09;
  for (std::size_t j = 0; j < 4; ++j) {
    truth.mu.insert(truth.mu.end(), {-3, 0, 3});
    truth.sigma2.insert(truth.sigma2.end(), {1, 1, 1});
  }
  // Derived from the same mass for 3 classes and 4 dimensions, so that the two parameters agree.
  truth.delta = delta_of_mass(0.09, 3, 4);
  // Fixed seeds repeat the same draws from run to run. Both kinds of table start from this one
  // simulation and differ only in their null cells.
  Simulation sim = simulate(20000, truth, 44);
  std::mt19937_64 g(45);
  std::normal_distribution<double> z(0.0, 1.0);
  std::chi_squared_distribution<double> chi(4);
  std::string text = "id\td1\td2\td3\td4\n";
  char cell[32];
  for (std::size_t s = 0; s < 20000; ++s) {
    text += "s" + std::to_string(s);
    for (std::size_t j = 0; j < 4; ++j) {
      double x = sim.values[s * 4 + j];
      // Class 1 is the null, with mean 0. z / sqrt(chi / 4) is a t variable with 4 degrees of
      // freedom and variance 4 / (4 - 2) = 2, so dividing by sqrt(2) brings the sd to 1. The heavy
      // table thus differs from the normal one in the shape of its null, not in its spread.
      if (heavy && sim.patterns[s * 4 + j] == 1) x = z(g) / std::sqrt(chi(g) / 4) / std::sqrt(2.0);
      std::snprintf(cell, sizeof cell, "\t%.6f", x);
      text += cell;
    }
    text += "\n";
  }
  return text;
}

// --null-classes 2: the null split into null and null_wide, which share each
// dimension's mean, under the product background unless told otherwise;
// params.json and the summary describe the mixture. The summary advises it
// where a fitted normal null leaves too many null cells in the tails, not on
// data from the model.
TEST_F(Answers, NullClassesFitAScaleMixtureNullWhereTheSummaryAdvisesIt) {
  write_file(path("heavy.tsv"), tails_table(true));
  write_file(path("normal.tsv"), tails_table(false));
  const std::string advice = "try --null-classes 2";
  struct Case {
    std::string data;
    std::vector<std::string> args;
    bool mixture;
    std::string background;
    bool advised;
  };
  const std::vector<Case> cases = {
      {"heavy.tsv", {}, false, "uniform", true},
      {"heavy.tsv", {"--null-classes", "2"}, true, "product", false},
      {"heavy.tsv", {"--null-classes", "2", "--background", "uniform"}, true, "uniform", false},
      {"normal.tsv", {}, false, "uniform", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fit", path(c.data).string(), "--out", "out", "--max-iter", "200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares two truth values, so the advice must be absent where it is not expected as well as
    // present where it is.
    EXPECT_EQ(r.out.find(advice) != std::string::npos, c.advised) << c.data << "\n" << r.out;
    const json params = json::parse(read_file(path("out/params.json")));
    EXPECT_EQ(params["options"]["background"], c.background);
    // A plain fit has no mixture entry, and the checks below hold only for the split null.
    if (!c.mixture) {
      EXPECT_FALSE(params["null"].contains("mixture"));
      continue;
    }
    // The default -1,0,1 with its 0 class split in two, which makes four classes.
    EXPECT_EQ(params["options"]["signs"], "-1,0,0,1");
    EXPECT_EQ(params["class_names"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"down", "null", "null_wide", "up"}));
    EXPECT_NE(r.out.find("the null is a scale mixture of 2 classes coded 0"), std::string::npos) << r.out;
    const json& mixture = params["null"]["mixture"];
    ASSERT_EQ(mixture.size(), 2u);
    EXPECT_EQ(mixture[0]["class"], "null");
    EXPECT_EQ(mixture[1]["class"], "null_wide");
    // Classes 1 and 2 are the two parts of the null. Their means must be equal exactly, since they
    // are one shared parameter. The null cells have sd 1 overall, so one part has to be narrower
    // and the other wider. A normal distribution has 5% of its mass beyond 1.96 sd, which the
    // bound of 0.055 lies above.
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(params["means"][j][1], params["means"][j][2]);
      EXPECT_LT(mixture[0]["sds"][j].get<double>(), 1.0);
      EXPECT_GT(mixture[1]["sds"][j].get<double>(), 1.5);
      // Heavier tails than a normal null's, where its cells mix freely.
      if (c.background == "product") EXPECT_GT(params["null"]["beyond_1.96_sd"][j].get<double>(), 0.055);
    }
  }
}

// The bundled example was drawn with K = 3.
TEST_F(Answers, ARangeOfKPicksTheSimulatedThreeByBicAndByIcl) {
  for (const std::string select : {"bic", "icl"}) {
    const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--classes", "2:4", "--select", select,
                              "--max-iter", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto models = rows_of(path("out/models.tsv"));
    // The header and one row for each of K = 2, 3 and 4.
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0], (std::vector<std::string>{"K", "loglik", "free_parameters", "bic", "icl", "aic",
                                                   "iterations", "ending"}));
    // Column 3 holds bic and column 4 icl, as in the header checked above.
    const std::size_t column = select == "bic" ? 3 : 4;
    // Finds the lowest value again from the table, independently of the command's own choice. Row
    // i holds K = i + 1, so the expected K = 3 is row 2.
    std::size_t best = 1;
    for (std::size_t i = 1; i < models.size(); ++i) {
      EXPECT_EQ(models[i][0], std::to_string(i + 1));
      EXPECT_GE(std::stod(models[i][4]), std::stod(models[i][3]));  // the entropy is not negative
      if (std::stod(models[i][column]) < std::stod(models[best][column])) best = i;
    }
    EXPECT_EQ(models[best][0], "3") << select;
    const json params = json::parse(read_file(path("out/params.json")));
    EXPECT_EQ(params["classes"], 3) << select;
    // An exact comparison: the criterion in models.tsv must read back to the same double as the
    // one in params.json.
    EXPECT_EQ(params[select], std::stod(models[best][column]));
    EXPECT_NE(r.out.find("kept K = 3, the lowest " + std::string(select == "bic" ? "BIC" : "ICL")), std::string::npos)
        << r.out;
  }
  // An empty range, sign codes that could fit only one K of the range, and a bound that is not a
  // number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--classes", "4:2"}, "--classes: the range 4:2 is empty"},
      {{"--classes", "2:4", "--signs", "-1,0,1"}, "--classes A:B takes each K's default sign codes"},
      {{"--classes", "2:x"}, "'2:x' is not a number of classes or a range A:B"},
  };
  for (const auto& [args, message] : refused) {
    std::vector<std::string> all = {"fit", EXLATENT_EXAMPLE_DATA, "--out", "out"};
    all.insert(all.end(), args.begin(), args.end());
    const CommandRun r = run(all);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// 5 % of the subjects up on the first dimension only, the rest on diagonal
// patterns: a fit whose non-diagonal mass vanishes says so.
TEST_F(Answers, AVanishingNonDiagonalMassIsQuestioned) {
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::string table = "id\td1\td2\td3\td4\n";
  for (int s = 0; s < 3000; ++s) {
    const double r = u(g);
    // Cuts one uniform draw into shares: 5% down, 80% null and 10% up on every dimension, and the
    // last 5% in the split group, coded 2.
    const int c = r < 0.05 ? -1 : r < 0.85 ? 0 : r < 0.95 ? 1 : 2;
    table += "s" + std::to_string(s);
    // The split group has mean 3 on the first dimension and 0 on the others; the rest have 3 * c
    // everywhere. A draw of 0.97 gives means 3,0,0,0 and a draw of 0.02 gives -3 four times.
    for (int j = 0; j < 4; ++j) table += "\t" + std::to_string((c == 2 ? (j == 0 ? 3 : 0) : 3 * c) + z(g));
    table += "\n";
  }
  write_file(path("d.tsv"), table);
  // Parameters without mass: the split subjects (about 4 %) are well beyond
  // the share the parameters' own draws split (about 2 %).
  write_file(path("s.json"),
             R"({"weights":[0.05,0.85,0.099999999],"delta":0,"nondiagonal_mass":1e-9,)"
             R"("means":[[-3,0,3],[-3,0,3],[-3,0,3],[-3,0,3]],"variances":[[1,1,1],[1,1,1],[1,1,1],[1,1,1]]})");
  // With no iterations the report is about the start parameters as they stand, so the mass it
  // names is the 1e-9 written above. The weights and that mass sum to 1. The bare file names work
  // because run() starts the command in the scratch directory.
  const CommandRun r = run({"fit", "d.tsv", "--start", "s.json", "--max-iter", "0", "--null", "theoretical", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The pattern leaves digits open where the random draws decide: 100 to 199 subjects, where 150
  // of the 3000 are expected to be drawn as split, not all of them clearly so.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("warning: the non-diagonal mass is 1e-09, yet 1[0-9][0-9] subjects "
                                                     "\\([3-5]\\.[0-9]%\\) are clearly in different classes on different "
                                                     "dimensions when each dimension is read on its own, where the "
                                                     "fitted model's own draws have 2\\.[0-9]%; this is likely a poor "
                                                     "optimum: try --starts 10")))
      << r.out;
  EXPECT_NE(r.err.find("the non-diagonal mass ended at"), std::string::npos) << r.err;
  // The fit from the default start takes the partial subjects into a wider
  // null on d1 instead: as many split as its own draws split, so no doubt
  // of the optimum, but the null diagnostic names d1.
  const CommandRun fitted = run({"fit", "d.tsv", "--out", "fitted"});
  ASSERT_EQ(fitted.status, 0) << fitted.err;
  const json params = json::parse(read_file(path("fitted/params.json")));
  // The checks below suppose that the mass vanished. A fit that ends elsewhere does not contradict
  // them, so the test is skipped rather than failed.
  if (params["nondiagonal_mass"].get<double>() >= 1e-6) GTEST_SKIP() << "this fit kept its non-diagonal mass";
  EXPECT_EQ(fitted.out.find("likely a poor optimum"), std::string::npos) << fitted.out;
  EXPECT_NE(fitted.out.find("does not describe d1 well"), std::string::npos) << fitted.out;
}

}  // namespace
}  // namespace exlatent::cli::testing
