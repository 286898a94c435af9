// The command with factorised numerics (its default): missing cells, the
// per-dimension posteriors of --marginals, the non-diagonal mass in
// params.json and back through --start at a J where delta underflows, and the
// refusals that tie --trace and --background to their numerics.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

// Rows of tab-separated cells, a trailing empty cell kept.
std::vector<std::vector<std::string>> cells_of(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(cells);
  }
  return rows;
}

// The bundled example with four cells made missing in each of the spellings.
std::string example_with_missing_cells() {
  std::vector<std::string> lines;
  std::istringstream in(read_file(EXLATENT_EXAMPLE_DATA));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Rows 1..4 (after the header): the second cell of row 1, the third of 2, ...
  const char* spellings[] = {"", "NA", "NaN", "."};
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<std::string> cells = cells_of(lines[i + 1])[0];
    cells[i + 1] = spellings[i];
    std::string row;
    for (std::size_t c = 0; c < cells.size(); ++c) row += (c ? "\t" : "") + cells[c];
    lines[i + 1] = row;
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class FactorisedCommand : public CliTest {};

TEST_F(FactorisedCommand, ReadsMissingCellsAndMarksThemInTheMarginals) {
  write_file(path("d.tsv"), example_with_missing_cells());
  const CommandRun r = run({"fit", "d.tsv", "--marginals", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("factorised numerics"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 of 8000 cells missing (0.05%)"), std::string::npos) << r.out;
  const json params = json::parse(read_file(path("out/params.json")));
  EXPECT_EQ(params["data"]["missing_cells"], 4);
  EXPECT_EQ(params["options"]["numerics"], "factorised");
  // The mass and delta are one weight in two forms.
  EXPECT_NEAR(params["nondiagonal_mass"].get<double>(), 78 * params["delta"].get<double>(),
              1e-12 * params["nondiagonal_mass"].get<double>());
  EXPECT_NEAR(params["log10_delta"].get<double>(), std::log10(params["delta"].get<double>()), 1e-12);

  const auto marginals = cells_of(read_file(path("out/marginals.tsv")));
  ASSERT_EQ(marginals.size(), 2001u);
  const std::vector<std::string>& header = marginals[0];
  ASSERT_EQ(header.size(), 1 + 4 * 3 + 1u);
  EXPECT_EQ(header[0], "id");
  EXPECT_EQ(header[1], dimension_class_label("d1", 0));
  EXPECT_EQ(header[12], "d4:2");
  EXPECT_EQ(header[13], "missing");
  for (std::size_t s = 1; s <= 2000; s += 37) {
    ASSERT_EQ(marginals[s].size(), header.size()) << s;
    for (std::size_t j = 0; j < 4; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < 3; ++k) sum += std::stod(marginals[s][1 + j * 3 + k]);
      EXPECT_NEAR(sum, 1.0, 1e-12) << "subject " << s << ", dimension " << j + 1;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(marginals[i + 1][13], std::to_string(i + 1)) << i;
  EXPECT_EQ(marginals[5][13], "");

  // A run without --marginals replaces the set and leaves no marginals.tsv.
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--max-iter", "2", "--out", "out"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(path("out/marginals.tsv")));
}

TEST_F(FactorisedCommand, RefusesWhatItsNumericsCannotDo) {
  write_file(path("d.tsv"), example_with_missing_cells());
  write_file(path("full.tsv"), read_file(EXLATENT_EXAMPLE_DATA));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"trace", {"fit", "full.tsv", "--trace", "t.txt"}, 2, "exlatent: --trace needs --numerics exact\n"},
      {"product with exact", {"fit", "full.tsv", "--numerics", "exact", "--background", "product"}, 2,
       "exlatent: --background product needs --numerics factorised\n"},
      {"both with exact", {"fit", "full.tsv", "--numerics", "exact", "--background", "both"}, 2,
       "exlatent: --background both needs --numerics factorised\n"},
      {"missing cell with exact", {"fit", "d.tsv", "--numerics", "exact"}, 1,
       "exlatent: d.tsv:2:2: '' is not a number in column 'd1'; --numerics factorised reads it as a missing cell\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", "out"});
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(path("out/params.json")));
  }
}

// At J = 700, K = 3, delta = mass / (3^700 - 3) is below the smallest double:
// the fit runs on the mass, writes it, and --start reads it back to the same
// starting pass.
TEST_F(FactorisedCommand, AFitAtSevenHundredDimensionsRoundTripsThroughItsParams) {
  const CommandRun sim = run({"simulate", "-n", "400", "-j", "700", "--seed", "3", "-o", "d.tsv"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const CommandRun first = run({"fit", "d.tsv", "--quiet", "--max-iter", "5", "--out", "first"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json params = json::parse(read_file(path("first/params.json")));
  EXPECT_EQ(params["delta"].get<double>(), 0.0);
  const double mass = params["nondiagonal_mass"].get<double>();
  EXPECT_GT(mass, 0.0);
  EXPECT_NEAR(params["log10_delta"].get<double>(), std::log10(mass) - 700 * std::log10(3.0) - std::log10(1 - std::pow(3.0, -699)),
              1e-9);
  // subjects.tsv holds a class name per dimension, joined by '.'.
  const auto subjects = cells_of(read_file(path("first/subjects.tsv")));
  ASSERT_EQ(subjects.size(), 401u);
  const auto classes_named = [](const std::string& pattern) {
    std::size_t n = 0;
    for (std::size_t at = 0; at <= pattern.size(); ++n) {
      const std::size_t end = std::min(pattern.find('.', at), pattern.size());
      const std::string name = pattern.substr(at, end - at);
      if (name != "down" && name != "null" && name != "up") return std::size_t{0};
      at = end + 1;
    }
    return n;
  };
  EXPECT_EQ(classes_named(subjects[1][1]), 700u);
  EXPECT_EQ(subjects[0].back(), "truth");
  EXPECT_EQ(classes_named(subjects[1].back()), 700u);

  const CommandRun again = run({"fit", "d.tsv", "--quiet", "--start", "first/params.json", "--max-iter", "0",
                                "--out", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  const json restarted = json::parse(read_file(path("again/params.json")));
  EXPECT_EQ(restarted["loglik"].get<double>(), params["loglik"].get<double>());
  EXPECT_EQ(restarted["nondiagonal_mass"].get<double>(), mass);
}

// Background weights within the tolerance of 1 but far from a distribution
// over J dimensions (1 + 5e-10 on one class, 1e-12 on the others: the
// diagonal patterns take more than the whole background) start a fit once
// they are made a distribution.
TEST_F(FactorisedCommand, BackgroundWeightsWithinTheToleranceStartAFit) {
  const std::size_t J = 4;
  Params truth;
  truth.pi_diag = {0.1, 0.6, 0.1};
  truth.nondiagonal_mass = 0.2;
  truth.background_weights = {0.2, 0.6, 0.2};
  for (std::size_t j = 0; j < J; ++j) {
    truth.mu.insert(truth.mu.end(), {-3.0, 0.0, 3.0});
    truth.sigma2.insert(truth.sigma2.end(), {1.0, 1.0, 1.0});
  }
  write_file(path("d.tsv"), table_text(simulate(300, truth, 4).observations()));
  for (const char* weights : {"[1.0000000005,1e-12,1e-12]", "[1,1e-12,1e-12]"}) {
    SCOPED_TRACE(weights);
    json start = json::parse(params_text(truth));
    start["delta"] = 0.2 / 78;
    start["background_weights"] = json::parse(weights);
    write_file(path("s.json"), start.dump());
    const CommandRun r = run({"fit", "d.tsv", "--quiet", "--background", "product", "--start", "s.json",
                              "--max-iter", "5", "--out", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto fitted = json::parse(read_file(path("out/params.json")))["background_weights"].get<std::vector<double>>();
    EXPECT_NEAR(fitted[0] + fitted[1] + fitted[2], 1.0, 1e-12);
  }
}

// Partial sharing at J = 12: a product fit writes its background weights,
// --start reads them back to the same likelihood, and --background both
// reports both BICs and keeps the product fit, whose BIC is the better.
TEST_F(FactorisedCommand, ProductBackgroundRoundTripsAndBothKeepsTheBetterBic) {
  const std::size_t J = 12;
  Params truth;
  truth.pi_diag = {0.1, 0.55, 0.1};
  truth.nondiagonal_mass = 0.25;
  truth.background_weights = {0.08, 0.8, 0.12};
  for (std::size_t j = 0; j < J; ++j) {
    truth.mu.insert(truth.mu.end(), {-3.0, 0.0, 3.0});
    truth.sigma2.insert(truth.sigma2.end(), {1.0, 1.0, 1.0});
  }
  const Simulation sim = simulate(600, truth, 21);
  write_file(path("d.tsv"), table_text(sim.observations()));

  const CommandRun first =
      run({"fit", "d.tsv", "--quiet", "--background", "product", "--max-iter", "40", "--out", "first"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json params = json::parse(read_file(path("first/params.json")));
  ASSERT_TRUE(params.contains("background_weights"));
  const auto weights = params["background_weights"].get<std::vector<double>>();
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_NEAR(weights[0] + weights[1] + weights[2], 1.0, 1e-12);

  const CommandRun again = run({"fit", "d.tsv", "--quiet", "--background", "product", "--start", "first/params.json",
                                "--max-iter", "0", "--out", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  const json restarted = json::parse(read_file(path("again/params.json")));
  EXPECT_EQ(restarted["loglik"].get<double>(), params["loglik"].get<double>());
  EXPECT_EQ(restarted["background_weights"].get<std::vector<double>>(), weights);

  const CommandRun both = run({"fit", "d.tsv", "--background", "both", "--out", "both"});
  ASSERT_EQ(both.status, 0) << both.err;
  const json kept = json::parse(read_file(path("both/params.json")));
  const double uniform_bic = kept["background_bics"]["uniform"].get<double>();
  const double product_bic = kept["background_bics"]["product"].get<double>();
  EXPECT_LT(product_bic, uniform_bic);
  EXPECT_TRUE(kept.contains("background_weights"));
  char line[160];
  std::snprintf(line, sizeof line, "BIC by background: uniform %.2f product %.2f; kept product\n", uniform_bic,
                product_bic);
  EXPECT_NE(both.out.find(line), std::string::npos) << both.out;
}

}  // namespace
}  // namespace exlatent::cli::testing
