// Starting and simulation parameters as JSON: what is refused, and that a
// fit's own params.json reads back.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "params_file.hpp"

namespace exlatent::cli {
namespace {

// A valid document with three classes in two dimensions: "weights" has one entry per class, while
// "means" and "variances" have one row per dimension, each with one entry per class.
const std::string good =
    R"({"weights":[0.1,0.8,0.1],"delta":0.0016,"means":[[-2,0,2],[-2,0,2]],"variances":[[1,1,1],[1,1,1]]})";

TEST(ParamsFile, ReadsWhatItWrites) {
  const Params p = parse_params(good, "start.json");
  EXPECT_EQ(p.pi_diag, (std::vector<double>{0.1, 0.8, 0.1}));
  // Two rows of three means give 2 dimensions; the count is neither the 3 classes nor the 6
  // values.
  EXPECT_EQ(n_dims_of(p), 2u);
  const Params back = parse_params(params_json(p).dump(), "again");
  // The doubles are compared exactly, so the written text must carry enough digits to restore each
  // one: 0.0016 has no exact binary form and still has to come back as the same double.
  EXPECT_EQ(back.mu, p.mu);
  EXPECT_EQ(back.sigma2, p.sigma2);
  EXPECT_EQ(back.delta, p.delta);
  // A byte-order mark and CRLF ends, as some editors save a file.
  EXPECT_EQ(parse_params("\xEF\xBB\xBF" + good + "\r\n", "start.json").pi_diag, p.pi_diag);
}

// Dimensions in the messages count from 1 and classes from 0: in [[1,1],[1,-0.5]] the bad value is
// the second entry of the second row, reported as dim 2, class 1.
TEST(ParamsFile, RejectionsNameTheMember) {
  // Some texts break several rules, and the expected message then fixes which check comes first: a
  // single weight with empty "means" is reported as too few classes. The sum 1.000000001 is
  // refused, so the tolerance must be below 1e-9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "start.json: invalid JSON: parse error at line 1, column 2"},
      {"[1,2]", "expected a JSON object"},
      {R"({"delta":1e999})", "invalid JSON: number overflow"},
      {R"({"delta":0})", "no \"weights\" member"},
      {R"({"weights":[1],"delta":0,"means":[],"variances":[]})", "at least 2 classes"},
      {R"({"weights":[0.5,"x"],"delta":0,"means":[],"variances":[]})", "weights[class 1] is not a number"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1]],"variances":[[1,1]]})", "1 rows (dimensions)"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1]]})",
       "\"variances\" has 1 rows, \"means\" has 2"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1,2]],"variances":[[1,1],[1,1]]})",
       "means[dim 2] has 3 entries, expected 2"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1],[1,-0.5]]})",
       "variances[dim 2, class 1] = -0.5: variances must be positive"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,0],[1,1]]})",
       "variances[dim 1, class 1] = 0"},
      // The background weights are a distribution over the K classes.
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1],[1,1]],)"
       R"("background_weights":[0.2,0.3,0.5]})",
       "start.json: \"background_weights\" has 3 entries; the 2 classes of \"weights\" need one each"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1],[1,1]],)"
       R"("background_weights":[1.5,-0.5]})",
       "start.json: background_weights[class 1] = -0.5: background weights must be positive"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1],[1,1]],)"
       R"("background_weights":[0.5,0.500000001]})",
       "start.json: \"background_weights\" sum to 1.000000001, not 1"},
      {R"({"weights":[0.5,0.5],"delta":0,"means":[[0,1],[0,1]],"variances":[[1,1],[1,1]],)"
       R"("background_weights":0.5})",
       "start.json: \"background_weights\" is not an array"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Only DataError counts as a rejection; an exception of another type, such as the JSON
    // library's own, leaves the loop and fails the test.
    try {
      parse_params(text, "start.json");
      ADD_FAILURE() << "accepted";
    } catch (const DataError& e) {
      // A substring is enough, so the file name is checked only in the cases that spell it out.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace exlatent::cli
