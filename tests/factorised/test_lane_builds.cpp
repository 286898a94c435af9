// The passes' two builds, for AVX2 and for the baseline, give the same bits:
// every partial sum a maximisation step reads, every subject's
// log-likelihood and the first subject that is not finite, for each class
// count the passes unroll and the general loops, with missing cells, subjects
// far from every class (whose densities' ratios run through the whole range
// of the exponential, its underflow included) and a background prior.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/pool.hpp"
#include "factorised/fixture.hpp"
#include "factorised/passes.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {
namespace {

using exlatent::testing::Table;

bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

struct BuildCase {
  const char* name;
  std::size_t n_subj, n_dim, n_class;
  double missing;
  bool far_subjects;  // subjects 3 to 42 at 10 to 200 or so, a different distance on every cell
  std::vector<double> background;
};

const std::vector<BuildCase> kBuildCases = {
    {"k2", 300, 4, 2, 0.0, false, {}},
    {"k3_missing", 1000, 6, 3, 0.15, false, {}},
    {"k3_far_subjects", 257, 5, 3, 0.0, true, {}},
    {"k4_background", 300, 7, 4, 0.1, false, {0.1, 0.2, 0.3, 0.4}},
    {"k5_general_loops", 131, 3, 5, 0.05, true, {}},
    {"k3_wide_table", 40, 200, 3, 0.05, false, {}},
};

class LaneBuilds : public ::testing::TestWithParam<BuildCase> {};

TEST_P(LaneBuilds, Avx2AndBaselineGiveTheSameBits) {
  const BuildCase& c = GetParam();
  Table t = exlatent::testing::simulate(11, c.n_subj, c.n_dim, c.n_class, c.missing);
  if (c.far_subjects)
    for (std::size_t i = 0; i < 40; ++i)
      for (std::size_t j = 0; j < c.n_dim; ++j)
        t.x[(2 + i) * c.n_dim + j] = (i % 2 ? -1.0 : 1.0) * (10.0 + 4.7 * static_cast<double>(i) + 1.3 * static_cast<double>(j));
  const Problem problem = t.problem();
  const Parameters p = exlatent::testing::start_values(3, c.n_dim, c.n_class, 2.5, c.background);
  Parameters earlier = p;  // the parameters of a "previous" pass, for the divided diagonal
  for (double& m : earlier.mu) m += 0.3;
  Pool pool(3);
  Passes wide(problem, pool), baseline(problem, pool, LaneCode::baseline);
  ASSERT_FALSE(baseline.wide());
  if (!wide.wide()) GTEST_SKIP() << "this CPU has no AVX2: only the baseline build runs";
  const ModelTerms terms(c.n_class, c.n_dim, p), earlier_terms(c.n_class, c.n_dim, earlier);
  std::vector<double> previous(c.n_subj);
  baseline.run(earlier_terms, PassRequest{false, nullptr, previous.data()});

  struct Request {
    const char* what;
    bool sums;
    const double* diagonal;
  };
  for (const Request& r : {Request{"likelihood only", false, nullptr}, Request{"posterior sums", true, nullptr},
                           Request{"diagonal divided by an earlier pass", true, previous.data()}}) {
    SCOPED_TRACE(r.what);
    std::vector<double> ll_wide(c.n_subj), ll_base(c.n_subj);
    const PassResult a = wide.run(terms, PassRequest{r.sums, r.diagonal, ll_wide.data()});
    const PassResult b = baseline.run(terms, PassRequest{r.sums, r.diagonal, ll_base.data()});
    EXPECT_TRUE(same_bits(&a.loglik, &b.loglik, 1));
    EXPECT_EQ(a.first_bad_subject, b.first_bad_subject);
    EXPECT_TRUE(same_bits(ll_wide.data(), ll_base.data(), c.n_subj));
    if (r.sums) {
      EXPECT_TRUE(same_bits(wide.totals(), baseline.totals(), wide.layout().width()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LaneBuilds, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every build the CPU runs (2, 4 and 8 subjects side by side) against the
// baseline's, for each class count with its own kernel and for the general
// loops beyond, on tables whose groups are complete (the mask-free path),
// partly missing, and cut short at the end of a block or of the table.
struct WidthCase {
  const char* name;
  std::size_t n_subj, n_dim, n_class;
  double missing;
};

const std::vector<WidthCase> kWidthCases = {
    {"k2_complete", 301, 5, 2, 0.0},   {"k3_complete_wide", 133, 67, 3, 0.0}, {"k5_missing", 250, 9, 5, 0.02},
    {"k6_complete", 129, 4, 6, 0.0},   {"k7_missing", 77, 6, 7, 0.1},         {"k8_complete", 260, 11, 8, 0.0},
    {"k9_general", 139, 5, 9, 0.05},   {"k12_general_complete", 70, 3, 12, 0.0},
};

class LaneWidths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LaneWidths, EveryBuildGivesTheBaselinesBits) {
  const WidthCase& c = GetParam();
  const Table t = exlatent::testing::simulate(5, c.n_subj, c.n_dim, c.n_class, c.missing);
  const Problem problem = t.problem();
  const Parameters p = exlatent::testing::start_values(4, c.n_dim, c.n_class, 2.5);
  Pool pool(2);
  Passes baseline(problem, pool, LaneCode::baseline);
  ASSERT_EQ(baseline.width(), kBaselineWidth);
  const ModelTerms terms(c.n_class, c.n_dim, p);
  std::vector<double> ll_base(c.n_subj);
  const PassResult b = baseline.run(terms, PassRequest{true, nullptr, ll_base.data()});
  const std::vector<double> sums_base(baseline.totals(), baseline.totals() + baseline.layout().width());
  struct Build {
    const char* name;
    LaneCode code;
    std::size_t width;
    bool runs;
  };
  int compared = 0;
  for (const Build& w : {Build{"avx2", LaneCode::avx2, kAvx2Width, cpu_runs_avx2()},
                         Build{"avx512", LaneCode::avx512, kAvx512Width, cpu_runs_avx512()}}) {
    if (!w.runs) {
      std::printf("this CPU does not run the %s build: not compared\n", w.name);
      continue;
    }
    SCOPED_TRACE(w.name);
    Passes wide(problem, pool, w.code);
    ASSERT_EQ(wide.width(), w.width);
    std::vector<double> ll(c.n_subj);
    const PassResult a = wide.run(terms, PassRequest{true, nullptr, ll.data()});
    EXPECT_TRUE(same_bits(&a.loglik, &b.loglik, 1));
    EXPECT_TRUE(same_bits(ll.data(), ll_base.data(), c.n_subj));
    EXPECT_TRUE(same_bits(wide.totals(), sums_base.data(), sums_base.size()));
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "this CPU runs only the baseline build";
}

INSTANTIATE_TEST_SUITE_P(Shapes, LaneWidths, ::testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exlatent::factorised
