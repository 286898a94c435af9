// The picture of a fit (--plot), read back with an XML parser: its axes and
// legend, one value range in every panel, a log count axis, the concordance
// panels against the concordance the command writes, the grid of many
// dimensions, and the same bytes for the same fit.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

class Picture : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (std::string(EXLATENT_PYTHON).empty()) GTEST_SKIP() << "python3 not found to parse the SVG";
  }

  // The facts svg_facts.py reads from the document; a document that does not
  // parse fails the test.
  json facts(const std::string& svg) {
    const std::string out = path("facts.json").string();
    const std::string command = std::string(EXLATENT_PYTHON) + " '" + EXLATENT_SVG_FACTS + "' '" + path(svg).string() +
                                "' > '" + out + "' 2> '" + out + ".err'";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(out + ".err");
    return json::parse(read_file(out));
  }
};

std::vector<json> panels_of(const json& f, const std::string& cls) {
  std::vector<json> out;
  for (const json& p : f["panels"])
    if (p["class"] == cls) out.push_back(p);
  return out;
}

// Rows of a tab-separated file, header first.
std::vector<std::vector<std::string>> tsv(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream s(line);
    for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Every histogram panel maps a value to the same place in its frame: the
// frames have one width and the tick marks (and labels, where drawn) stand
// at the same offsets from the frame's left edge.
void expect_one_value_range(const std::vector<json>& histograms) {
  ASSERT_FALSE(histograms.empty());
  const json& first = histograms[0];
  // Coordinates are written to 0.01 px.
  auto offsets = [](const json& p) {
    std::vector<double> out;
    for (double x : p["x_ticks"]) out.push_back(x - p["frame"][0].get<double>());
    return out;
  };
  std::map<std::string, double> labels;  // tick label -> offset
  for (const json& p : histograms) {
    SCOPED_TRACE(p["id"].get<std::string>());
    EXPECT_EQ(p["frame"][2], first["frame"][2]);
    EXPECT_EQ(p["frame"][3], first["frame"][3]);
    const std::vector<double> at = offsets(p), expected = offsets(first);
    ASSERT_EQ(at.size(), expected.size());
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], expected[i], 0.011);
    EXPECT_GE(p["x_ticks"].size(), 3u);
    for (const json& l : p["x_labels"]) {
      const double offset = l[1].get<double>() - p["frame"][0].get<double>();
      const auto [at, fresh] = labels.emplace(l[0].get<std::string>(), offset);
      if (!fresh) {
        EXPECT_NEAR(at->second, offset, 0.011) << l[0];
      }
    }
  }
  EXPECT_GE(labels.size(), 3u);
}

// A count axis in powers of ten, evenly spaced, on which a bar of one
// subject is still plainly visible.
void expect_log_counts(const json& p) {
  SCOPED_TRACE(p["id"].get<std::string>());
  const json& labels = p["y_labels"];
  ASSERT_GE(labels.size(), 2u);
  const char* powers[] = {"1", "10", "100", "1000", "10k", "100k", "1M"};
  ASSERT_LE(labels.size(), std::size(powers));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i][0], powers[i]);
    if (i >= 2)
      EXPECT_NEAR(labels[i][1].get<double>() - labels[i - 1][1].get<double>(),
                  labels[1][1].get<double>() - labels[0][1].get<double>(), 0.02);
  }
  ASSERT_FALSE(p["bars"].empty());
  for (const json& b : p["bars"]) EXPECT_GE(b[3].get<double>(), 5.0) << "a bar too low to see";
}

// Frames inside the page and clear of one another.
void expect_clear_layout(const json& f) {
  const double W = f["width"], H = f["height"];
  const json& ps = f["panels"];
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const json& a = ps[i]["frame"];
    SCOPED_TRACE(ps[i]["id"].get<std::string>());
    EXPECT_GE(a[0].get<double>(), 0);
    EXPECT_GE(a[1].get<double>(), 0);
    EXPECT_LE(a[0].get<double>() + a[2].get<double>(), W);
    EXPECT_LE(a[1].get<double>() + a[3].get<double>(), H);
    for (std::size_t j = i + 1; j < ps.size(); ++j) {
      const json& b = ps[j]["frame"];
      const bool apart = a[0].get<double>() + a[2].get<double>() <= b[0].get<double>() ||
                         b[0].get<double>() + b[2].get<double>() <= a[0].get<double>() ||
                         a[1].get<double>() + a[3].get<double>() <= b[1].get<double>() ||
                         b[1].get<double>() + b[3].get<double>() <= a[1].get<double>();
      EXPECT_TRUE(apart) << "overlaps " << ps[j]["id"];
    }
  }
}

// The red and blue parts of a colour "#rrggbb".
std::pair<int, int> red_blue(const std::string& colour) {
  return {std::stoi(colour.substr(1, 2), nullptr, 16), std::stoi(colour.substr(5, 2), nullptr, 16)};
}

TEST_F(Picture, TheBundledExample) {
  const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--quiet", "--fdr", "0.5", "--out", "out", "--plot", "p.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json f = facts("p.svg");
  EXPECT_LE(std::max(f["width"].get<double>(), f["height"].get<double>()), 1600);
  expect_clear_layout(f);

  // The legend names every class with its diagonal weight as params.json
  // holds it.
  const json params = json::parse(read_file(path("out/params.json")));
  ASSERT_EQ(f["legend"].size(), 5u);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string entry = f["legend"][k + 1];
    const std::string name = params["class_names"][k];
    ASSERT_EQ(entry.rfind(name + ": weight ", 0), 0u) << entry;
    EXPECT_NEAR(std::stod(entry.substr(name.size() + 9)), params["weights"][k].get<double>(),
                5e-3 * params["weights"][k].get<double>())
        << entry;
  }

  const std::vector<json> histograms = panels_of(f, "histogram");
  ASSERT_EQ(histograms.size(), 4u);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(histograms[j]["title"], "d" + std::to_string(j + 1));
    EXPECT_EQ(histograms[j]["x_label"], "value");
    EXPECT_EQ(histograms[j]["y_label"], "count (log scale)");
    expect_log_counts(histograms[j]);
  }
  expect_one_value_range(histograms);

  // A small log-likelihood panel.
  const std::vector<json> loglik = panels_of(f, "loglik");
  ASSERT_EQ(loglik.size(), 1u);
  EXPECT_EQ(loglik[0]["x_label"], "iteration");
  EXPECT_LT(loglik[0]["frame"][3].get<double>(), 0.12 * f["height"].get<double>());

  // The scatter plots colour every subject by its concordance: the strong
  // points are the subjects with a local FDR below 0.5, red for up and blue
  // for down as concordant.tsv gives them (at level 0.5 it lists them all).
  std::size_t up = 0, down = 0;
  for (const auto& row : tsv(path("out/concordant.tsv")))
    if (row[0] != "id" && std::stod(row[3]) < 0.5) ++(row[1] == "up" ? up : down);
  ASSERT_GT(up + down, 50u);
  const std::vector<json> scatter = panels_of(f, "scatter");
  ASSERT_EQ(scatter.size(), 2u);
  for (const json& p : scatter) {
    SCOPED_TRACE(p["id"].get<std::string>());
    EXPECT_EQ(p["points"].size(), 2000u);
    std::size_t red = 0, blue = 0;
    for (const json& c : p["points"]) {
      if (c[1].get<double>() < 2) continue;
      const auto [r_, b_] = red_blue(c[0]);
      ++(r_ > b_ ? red : blue);
    }
    EXPECT_EQ(red, up);
    EXPECT_EQ(blue, down);
    EXPECT_EQ(p["frame"][2], p["frame"][3]) << "not square";
  }
  const std::vector<json> lfdr = panels_of(f, "local-fdr");
  ASSERT_EQ(lfdr.size(), 1u);
  EXPECT_EQ(lfdr[0]["thresholds"].size(), 1u);

  // The same fit, on another thread count, draws the same bytes.
  ASSERT_EQ(run({"fit", EXLATENT_EXAMPLE_DATA, "--quiet", "--fdr", "0.5", "--threads", "1", "--out", "out2", "--plot",
                 "again.svg"})
                .status,
            0);
  EXPECT_EQ(read_file(path("again.svg")), read_file(path("p.svg")));
}

TEST_F(Picture, ManyDimensionsMakeAGridOfBoundedSize) {
  ASSERT_EQ(run({"simulate", "-n", "600", "-j", "49", "--seed", "3", "-o", "d.tsv"}).status, 0);
  const CommandRun r =
      run({"fit", "d.tsv", "--quiet", "--max-iter", "40", "--fdr", "0.05", "--out", "out", "--plot", "p.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json f = facts("p.svg");
  EXPECT_LE(std::max(f["width"].get<double>(), f["height"].get<double>()), 1600);
  expect_clear_layout(f);
  const std::vector<json> histograms = panels_of(f, "histogram");
  ASSERT_EQ(histograms.size(), 49u);
  std::set<double> columns, rows;
  for (const json& p : histograms) columns.insert(p["frame"][0].get<double>()), rows.insert(p["frame"][1].get<double>());
  EXPECT_EQ(columns.size(), 7u);
  EXPECT_EQ(rows.size(), 7u);
  expect_one_value_range(histograms);
  // Tick labels on the outer panels only: the left column's counts, the
  // bottom row's values.
  for (std::size_t j = 0; j < 49; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(histograms[j]["y_labels"].empty(), j % 7 != 0);
    EXPECT_EQ(histograms[j]["x_labels"].empty(), j < 42);
  }
  expect_log_counts(histograms[0]);
  const std::vector<std::string> texts = f["texts"];
  for (const char* label : {"value", "count (log scale)"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), label), texts.end()) << label;

  // The local FDRs, with the cut of the list concordant.tsv holds.
  const std::vector<json> lfdr = panels_of(f, "local-fdr");
  ASSERT_EQ(lfdr.size(), 1u);
  const auto listed = tsv(path("out/concordant.tsv"));
  ASSERT_GT(listed.size(), 1u);
  const json& frame = lfdr[0]["frame"];
  ASSERT_EQ(lfdr[0]["thresholds"].size(), 1u);
  EXPECT_NEAR(lfdr[0]["thresholds"][0].get<double>(),
              frame[0].get<double>() + std::stod(listed.back()[3]) * frame[2].get<double>(), 0.02);
  ASSERT_FALSE(lfdr[0]["notes"].empty());
  EXPECT_EQ(lfdr[0]["notes"][0], "list at FDR 0.05: " + std::to_string(listed.size() - 1) + " subjects");
  EXPECT_TRUE(panels_of(f, "scatter").empty());
  EXPECT_EQ(panels_of(f, "means").size(), 1u);
}

// Every shape of table gets its panels, clear of one another.
TEST_F(Picture, EachLayoutHasItsPanels) {
  struct Case {
    std::string name;
    int dims;
    std::vector<std::string> options;
    std::set<std::string> panels;  // the ids beside the histograms and the log-likelihood
  };
  const std::vector<Case> cases = {
      {"two", 2, {}, {"pair-1-2", "local-fdr"}},
      {"three, no class coded 0", 3, {"--signs", "none"}, {"pair-1-2", "pair-1-3", "pair-2-3"}},
      {"five, the local FDRs in the grid's free cell", 5, {}, {"pair-1-2", "pair-3-4", "pair-1-5", "local-fdr"}},
      {"six", 6, {}, {"pair-1-2", "pair-3-4", "pair-5-6"}},
      {"seven: the grid", 7, {}, {"local-fdr", "means"}},
      {"twenty, no class coded 0", 20, {"--signs", "none"}, {"means"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "d" + std::to_string(c.dims) + ".tsv";
    ASSERT_EQ(run({"simulate", "-n", "300", "-j", std::to_string(c.dims), "--seed", "4", "-o", data}).status, 0);
    std::vector<std::string> args{"fit", data, "--quiet", "--max-iter", "20", "--out", "out", "--plot", "p.svg"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CommandRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json f = facts("p.svg");
    expect_clear_layout(f);
    std::set<std::string> ids;
    std::size_t histograms = 0;
    for (const json& p : f["panels"]) {
      if (p["class"] == "histogram")
        ++histograms;
      else if (p["id"] != "loglik")
        ids.insert(p["id"].get<std::string>());
    }
    EXPECT_EQ(histograms, std::size_t(c.dims));
    EXPECT_EQ(ids, c.panels);
    expect_one_value_range(panels_of(f, "histogram"));
  }
}

// Without a class coded 0 the points show the posterior of one class on
// every dimension: the strong ones are the subjects subjects.tsv gives a
// diagonal posterior above 0.5.
TEST_F(Picture, WithoutANullThePointsShowTheDiagonalClasses) {
  ASSERT_EQ(run({"fit", EXLATENT_EXAMPLE_DATA, "--quiet", "--signs", "none", "--out", "out", "--plot", "p.svg"}).status,
            0);
  std::size_t expected = 0;
  const auto rows = tsv(path("out/subjects.tsv"));
  ASSERT_EQ(rows[0][3], "diagonal_class0");
  for (std::size_t i = 1; i < rows.size(); ++i)
    expected += std::max({std::stod(rows[i][3]), std::stod(rows[i][4]), std::stod(rows[i][5])}) > 0.5;
  ASSERT_GT(expected, 100u);
  const json f = facts("p.svg");
  EXPECT_TRUE(panels_of(f, "local-fdr").empty());
  for (const json& p : panels_of(f, "scatter")) {
    std::size_t strong = 0;
    for (const json& c : p["points"]) strong += c[1].get<double>() > 2;
    EXPECT_EQ(strong, expected) << p["id"];
  }
}

// Missing cells are left out of the histograms and the scatter plots.
TEST_F(Picture, MissingCellsAreLeftOut) {
  ASSERT_EQ(run({"simulate", "-n", "400", "-j", "2", "--seed", "5", "-o", "full.tsv"}).status, 0);
  std::istringstream in(read_file(path("full.tsv")));
  std::string text, line;
  std::size_t row = 0, blanked = 0;
  while (std::getline(in, line)) {
    if (row > 0 && row % 4 == 0) {  // the first value of every fourth subject
      const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
      line = line.substr(0, a + 1) + "NA" + line.substr(b);
      ++blanked;
    }
    text += line + "\n";
    ++row;
  }
  write_file(path("d.tsv"), text);
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--max-iter", "20", "--out", "out", "--plot", "p.svg"}).status, 0);
  const json f = facts("p.svg");
  const std::vector<json> scatter = panels_of(f, "scatter");
  ASSERT_EQ(scatter.size(), 1u);
  EXPECT_EQ(scatter[0]["points"].size(), 400 - blanked);
}

}  // namespace
}  // namespace exlatent::cli::testing
