// Class and pattern names and the default sign codes: the one labelling that
// every interface shows.
#include <gtest/gtest.h>

#include <optional>

#include <exlatent/exlatent.hpp>

namespace exlatent {
namespace {

// Parameters with these class means on every dimension.
Params with_means(std::vector<double> means, std::size_t J = 2) {
  Params p;
  const std::size_t K = means.size();
  p.pi_diag.assign(K, 0.5 / double(K));
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      p.mu.push_back(means[k] + 0.1 * double(j));
      p.sigma2.push_back(1.0);
    }
  return p;
}

TEST(Labels, DefaultSignCodesForAnyK) {
  EXPECT_EQ(default_class_signs(2), std::nullopt);
  EXPECT_EQ(default_class_signs(3), (std::vector<int>{-1, 0, 1}));
  EXPECT_EQ(default_class_signs(4), std::nullopt);
  EXPECT_EQ(default_class_signs(5), (std::vector<int>{-1, -1, 0, 1, 1}));
  EXPECT_EQ(default_class_signs(7), (std::vector<int>{-1, -1, -1, 0, 1, 1, 1}));
  EXPECT_EQ(dimension_sign_codes(std::vector<int>{-1, 0, 1}, 2), (std::vector<int>{-1, 0, 1, -1, 0, 1}));
}

TEST(Labels, ClassNamesFromCodesAndMeans) {
  using Codes = std::optional<std::vector<int>>;
  struct Case {
    std::vector<double> means;
    Codes codes;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{-3, 0, 3}, std::vector<int>{-1, 0, 1}, {"down", "null", "up"}},
      {{-3, 0, 3}, dimension_sign_codes(std::vector<int>{-1, 0, 1}, 2), {"down", "null", "up"}},
      {{0, 3}, std::vector<int>{0, 1}, {"null", "up"}},
      {{-4, -2, 0, 2, 4}, default_class_signs(5), {"strong_down", "down", "null", "up", "strong_up"}},
      // Two starts that found the shared-code classes in the other order.
      {{-2, -4, 0, 4, 2}, default_class_signs(5), {"down", "strong_down", "null", "strong_up", "up"}},
      {{1, -1}, std::nullopt, {"class1", "class0"}},
      {{-1, 0, 1, 2}, std::vector<int>{-1, 0, 1, 1}, {"class0", "class1", "class2", "class3"}},
      {{-3, 0, 3}, std::vector<int>{-1, 0, 7}, {"class0", "class1", "class2"}},
      // Codes that differ between dimensions have no common reading.
      {{-3, 0, 3}, std::vector<int>{-1, 0, 1, 1, 0, -1}, {"class0", "class1", "class2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(class_names(with_means(c.means), c.codes), c.names);
}

// The classes of a null mixture share their mean: named by their variance
// summed over the dimensions, whatever their index, so that they cannot swap
// between starts.
TEST(Labels, NullMixtureClassesAreNamedBySpread) {
  struct Case {
    std::vector<int> codes;
    std::vector<double> variances;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{-1, 0, 0, 1}, {1, 0.8, 3, 1}, {"down", "null", "null_wide", "up"}},
      {{-1, 0, 0, 1}, {1, 3, 0.8, 1}, {"down", "null_wide", "null", "up"}},
      {{0, 0}, {2, 1}, {"null_wide", "null"}},
      {{-1, 0, 0, 0, 1}, {1, 9, 0.5, 2, 1}, {"down", "null_wide2", "null", "null_wide", "up"}},
      {{-1, -1, 0, 0, 1, 1}, {1, 1, 0.7, 4, 1, 1}, {"down", "strong_down", "null", "null_wide", "up", "strong_up"}},
  };
  for (const Case& c : cases) {
    const std::size_t K = c.codes.size(), J = 2;
    Params p;
    p.pi_diag.assign(K, 1.0 / double(K));
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t k = 0; k < K; ++k) {
        // Signed classes at +-3 or, at odd indices, +-6.
        p.mu.push_back(c.codes[k] == 0 ? 0.0 : 3.0 * c.codes[k] * (1 + double(k % 2)));
        p.sigma2.push_back(c.variances[k] * (1 + 0.1 * double(j)));
      }
    EXPECT_EQ(class_names(p, c.codes), c.names);
  }
}

TEST(Labels, UserNamesAreTakenAsGivenOrRefused) {
  const Params p = with_means({-3, 0, 3});
  const std::vector<std::string> good = {"low", "mid", "high_2"};
  EXPECT_EQ(class_names(p, default_class_signs(3), good), good);
  // Each refusal names the field and, where one name is at fault, its class.
  const struct {
    std::vector<std::string> names;
    std::optional<std::size_t> at;
  } bad[] = {{{"a", "b"}, std::nullopt},   {{"a", "b", "a"}, 2}, {{"a", "b", "2"}, 2},
             {{"a", "b.c", "d"}, 1},       {{"a", "", "d"}, 1},  {{"a", "b c", "d"}, 1}};
  for (const auto& c : bad) {
    try {
      class_names(p, default_class_signs(3), c.names);
      ADD_FAILURE() << "no refusal";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.field(), "class_names") << e.what();
      EXPECT_EQ(e.place().class_index, c.at) << e.what();
    }
  }
}

TEST(Labels, PatternNamesJoinClassNames) {
  const std::vector<std::string> names = {"down", "null", "up"};
  EXPECT_EQ(pattern_name(std::vector<int>{2, 0, 1}, names), "up.down.null");
  EXPECT_EQ(pattern_name(std::vector<std::uint16_t>{1}, names), "null");
  EXPECT_EQ(pattern_name(pattern_classes(5, 3, 2), names), "null.up");
  std::vector<std::string> twelve;
  for (int k = 0; k < 12; ++k) twelve.push_back("class" + std::to_string(k));
  EXPECT_EQ(pattern_name(std::vector<int>{11, 0}, twelve), "class11.class0");
  EXPECT_THROW(pattern_name(std::vector<int>{3}, names), InvalidInput);
}

}  // namespace
}  // namespace exlatent
