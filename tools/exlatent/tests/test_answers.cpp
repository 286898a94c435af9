// What the command tells a user about the subjects: class and pattern names,
// the default sign codes for any K.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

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

TEST_F(Answers, ClassNamesAndSignCodesFollowK) {
  struct Case {
    std::vector<std::string> args;
    std::string signs;
    std::vector<std::string> names;
    std::string summary;  // a phrase the summary must hold
  };
  const std::vector<Case> cases = {
      {{"-k", "3"}, "-1,0,1", {"down", "null", "up"}, "subjects are concordant"},
      {{"-k", "5"}, "-1,-1,0,1,1", {"strong_down", "down", "null", "up", "strong_up"}, "subjects are concordant"},
      {{"-k", "2"}, "none", {"class0", "class1"}, "in the same class on every dimension"},
      {{"-k", "4", "--signs", "-1,-1,1,1"}, "-1,-1,1,1", {"class0", "class1", "class2", "class3"},
       "in the same class on every dimension"},
      {{"-k", "3", "--class-names", "low,mid,high"}, "-1,0,1", {"low", "mid", "high"}, "subjects are concordant"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--max-iter", "40"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json params = json::parse(read_file(path("out/params.json")));
    EXPECT_EQ(params["options"]["signs"], c.signs);
    EXPECT_EQ(params["class_names"].get<std::vector<std::string>>(), c.names);
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    if (c.summary != "subjects are concordant") EXPECT_EQ(r.out.find("concordant"), std::string::npos) << r.out;
    std::vector<std::string> header = {"id", "pattern", "posterior"};
    for (const std::string& n : c.names) header.push_back("diagonal_" + n);
    header.push_back("truth");
    EXPECT_EQ(first_line_cells(path("out/subjects.tsv")), header);
  }
  const CommandRun bad = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--class-names", "a,b"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--class-names: class names: 2 names for 3 classes"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace exlatent::cli::testing
