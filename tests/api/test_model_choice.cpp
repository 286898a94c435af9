// The choices every interface makes alike: the null a fit takes when none is
// asked for, and the K kept among fits of several.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

TEST(DefaultNull, EmpiricalWhereTheNumericsCanFitANullOnEveryDimension) {
  struct Case {
    const char* name;
    Numerics numerics;
    std::optional<std::vector<int>> codes;  // J x K
    std::size_t K;
    NullModel expected;
  };
  const std::vector<Case> cases = {
      {"factorised, -1 0 1 on both dimensions", Numerics::Factorised, std::vector<int>{-1, 0, 1, -1, 0, 1}, 3,
       NullModel::Empirical},
      {"factorised, five classes", Numerics::Factorised, std::vector<int>{-1, -1, 0, 1, 1}, 5, NullModel::Empirical},
      {"exact numerics fix the null", Numerics::Exact, std::vector<int>{-1, 0, 1, -1, 0, 1}, 3,
       NullModel::Theoretical},
      {"no codes: no null class", Numerics::Factorised, std::nullopt, 3, NullModel::Theoretical},
      {"dimension 2 has no class coded 0", Numerics::Factorised, std::vector<int>{-1, 0, 1, -1, 1, 1}, 3,
       NullModel::Theoretical},
      {"codes not J x K", Numerics::Factorised, std::vector<int>{-1, 0, 1, 0}, 3, NullModel::Theoretical},
  };
  for (const Case& c : cases) EXPECT_EQ(default_null(c.numerics, c.codes, c.K), c.expected) << c.name;
}

TEST(SelectModel, LowestOfTheCriterionAndTheSmallerKOnATie) {
  const auto row = [](std::size_t K, double bic, double icl) {
    ModelRow r;
    r.n_classes = K;
    r.bic = bic;
    r.icl = icl;
    return r;
  };
  // BIC keeps falling, ICL turns at K = 3; a tie keeps the earlier row; a
  // breakdown's NaN is never kept over a number.
  const std::vector<ModelRow> rows = {row(2, 300, 320), row(3, 250, 260), row(4, 240, 260),
                                      row(5, std::nan(""), std::nan(""))};
  EXPECT_EQ(select_model(rows, Selection::Bic), 2u);
  EXPECT_EQ(select_model(rows, Selection::Icl), 1u);
  EXPECT_THROW(select_model({}, Selection::Icl), InvalidInput);
}

TEST(ModelRow, CarriesTheFitAndAddsTwiceTheClassificationEntropyToBic) {
  const Simulation sim = simulate(400, true_model(3, 4), 11);
  const Observations data = sim.observations();
  FitOptions o;
  o.sign_codes = dimension_sign_codes(*default_class_signs(3), 4);
  const FitResult r = fit(data, default_start(data, 3, o.sign_codes), o);
  for (unsigned threads : {1u, 3u}) {
    const ModelRow row = model_row(data, r, threads);
    EXPECT_EQ(row.n_classes, 3u);
    EXPECT_EQ(row.loglik, r.loglik);
    EXPECT_EQ(row.n_free_parameters, r.n_free_parameters);
    EXPECT_EQ(row.bic, r.bic);
    EXPECT_EQ(row.aic, r.aic);
    EXPECT_EQ(row.icl, r.bic + 2 * classification_entropy(data, r.params, 1));
    EXPECT_GT(row.icl, row.bic);
    EXPECT_EQ(row.iterations, r.iterations);
    EXPECT_EQ(row.ending, r.ending);
  }
}

// Parameters with no mass off the diagonal, read against tables where some
// subjects are up on dimension 1 only.
TEST(DiagonalCheck, NamesAFitWithoutMassWhileSubjectsDifferBetweenDimensions) {
  Params p;
  p.pi_diag = {0.1, 0.8, 0.1};
  p.delta = 0.0;
  p.nondiagonal_mass = 0.0;
  p.mu = {-3, 0, 3, -3, 0, 3};
  p.sigma2 = {1, 1, 1, 1, 1, 1};
  const auto table = [](std::size_t n, std::size_t split, bool missing) {
    std::vector<double> v;
    for (std::size_t s = 0; s < n; ++s) {
      v.push_back(s < split ? 3.5 : 0.1);
      v.push_back(missing && s % 2 ? std::nan("") : 0.1);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::size_t n, split;
    bool missing;
    double mass;
    std::size_t expected_split;
    bool poor;
  };
  const std::vector<Case> cases = {
      {"5 % split", 200, 10, false, 0.0, 10, true},
      {"1 % split: too few to doubt the fit", 200, 2, false, 0.0, 2, false},
      {"a missing cell cannot disagree", 200, 20, true, 0.0, 10, true},
      {"a fit with mass is not doubted", 200, 10, false, 1e-3, 0, false},
  };
  for (const Case& c : cases) {
    Params q = p;
    q.nondiagonal_mass = c.mass;
    q.pi_diag = {0.1, 0.8 - c.mass, 0.1};
    const std::vector<double> v = table(c.n, c.split, c.missing);
    const DiagonalCheck d = diagonal_check(Observations{v, c.n, 2}, q);
    EXPECT_EQ(d.split_subjects, c.expected_split) << c.name;
    EXPECT_EQ(d.poor_optimum, c.poor) << c.name;
    EXPECT_EQ(d.mass, q.mass()) << c.name;
    EXPECT_EQ(d.statement.empty(), !c.poor) << c.name;
  }
  const DiagonalCheck judged = judge_diagonal(0, 10, 200, 0.01);
  EXPECT_TRUE(judged.poor_optimum);
  EXPECT_EQ(judged.statement,
            "the non-diagonal mass is 0, yet 10 subjects (5.0%) are clearly in different classes on different "
            "dimensions when each dimension is read on its own, where the fitted model's own draws have 1.0%; "
            "this is likely a poor optimum");
  EXPECT_FALSE(judge_diagonal(0, 10, 200, 0.04).poor_optimum) << "within what chance splits";
  EXPECT_FALSE(judge_diagonal(0, 10, 200, 0.01).poor_optimum == judge_diagonal(1e-3, 10, 200, 0.01).poor_optimum)
      << "a fit with mass is not doubted";
}

// Diagonal data at many dimensions: some subjects are split by chance
// alone, as many as the fitted model's own draws split, so a fit without
// mass is not doubted; the same parameters on data with 10 % more split
// subjects are.
TEST(DiagonalCheck, AtManyDimensionsWhatChanceSplitsIsNotDoubted) {
  for (std::size_t J : {14u, 100u}) {
    Params p;
    p.pi_diag = {0.1, 0.8, 0.1};
    for (std::size_t j = 0; j < J; ++j) p.mu.insert(p.mu.end(), {-2.0, 0.0, 2.0});
    p.sigma2.assign(3 * J, 1.0);
    p.delta = 0, p.nondiagonal_mass = 0;
    const Simulation sim = simulate(3000, p, 7);
    const DiagonalCheck diagonal = diagonal_check(sim.observations(), p);
    EXPECT_FALSE(diagonal.poor_optimum) << J << ": " << diagonal.split_subjects << " split, "
                                        << diagonal.expected_share << " expected";
    EXPECT_GT(diagonal.expected_share, 0.0) << J;
    std::vector<double> partial = sim.values;
    for (std::size_t s = 0; s < 300; ++s) partial[s * J] = 6, partial[s * J + 1] = 0;  // up on one, null on another
    const DiagonalCheck doubted = diagonal_check(Observations{partial, 3000, J}, p);
    if (diagonal.expected_share < 0.9) EXPECT_TRUE(doubted.poor_optimum) << J;
  }
}

}  // namespace
}  // namespace exlatent::testing
