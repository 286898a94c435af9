// The one place where classes and patterns get their names, and where the
// default sign codes are chosen.
#include <algorithm>
#include <numeric>
#include <set>

#include "exlatent/exlatent.hpp"

namespace exlatent {
namespace {

// A dot is refused, so the '.' that joined() puts between classes cannot also occur inside a
// checked name.
bool is_name(const std::string& s) {
  if (s.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// One code per class, or none when the codes differ between dimensions.
std::optional<std::vector<int>> per_class(const std::optional<std::vector<int>>& codes, std::size_t K) {
  // K divides below, so zero classes must leave here.
  if (!codes || K == 0) return std::nullopt;
  if (codes->size() == K) return codes;
  if (codes->size() % K != 0) return std::nullopt;
  // Each later dimension is compared with the first K codes: for K = 3, -1 0 1 -1 0 1 reduces to
  // -1 0 1, while -1 0 1 0 0 1 gives none.
  for (std::size_t c = K; c < codes->size(); ++c)
    if ((*codes)[c] != (*codes)[c % K]) return std::nullopt;
  return std::vector<int>(codes->begin(), codes->begin() + std::ptrdiff_t(K));
}

template <class Class>
std::string joined(std::span<const Class> classes, std::span<const std::string> names) {
  std::string out;
  for (std::size_t j = 0; j < classes.size(); ++j) {
    if (j) out += '.';
    // A negative class wraps to a huge unsigned value, so the one bound below refuses it too.
    const std::size_t k = std::size_t(classes[j]);
    if (k >= names.size())
      throw InvalidInput("pattern_name: class " + std::to_string(k) + " on dimension " + std::to_string(j + 1) +
                         " has no name (" + std::to_string(names.size()) + " names)");
    out += names[k];
  }
  return out;
}

// A fault of the names given (user_names), of one class's where `k` is set.
InputPlace name_place(std::optional<std::size_t> k = std::nullopt) {
  InputPlace place;
  place.field = "class_names";
  place.class_index = k;
  return place;
}

}  // namespace

// Works from both ends inward and leaves the middle class 0: 3 classes give -1 0 1, and 5 give -1
// -1 0 1 1. An even count, zero included, has no middle class and so no default.
std::optional<std::vector<int>> default_class_signs(std::size_t n_classes) {
  if (n_classes % 2 == 0) return std::nullopt;
  std::vector<int> codes(n_classes, 0);
  for (std::size_t k = 0; k < n_classes / 2; ++k) {
    codes[k] = -1;
    codes[n_classes - 1 - k] = 1;
  }
  return codes;
}

// Repeats the class codes once per dimension, which puts class k of dimension j at j * K + k, the
// index spread_null_classes() reads.
std::vector<int> dimension_sign_codes(std::span<const int> class_signs, std::size_t n_dims) {
  std::vector<int> out;
  out.reserve(class_signs.size() * n_dims);
  for (std::size_t j = 0; j < n_dims; ++j) out.insert(out.end(), class_signs.begin(), class_signs.end());
  return out;
}

// The classes after the null move up by n_null - 1: -1 0 1 with n_null = 3 becomes -1 0 0 0 1.
std::vector<int> null_mixture_signs(std::span<const int> class_signs, std::size_t n_null) {
  const std::size_t zeros = std::size_t(std::count(class_signs.begin(), class_signs.end(), 0));
  if (zeros != 1)
    throw InvalidInput("null mixture: the sign codes have " + std::to_string(zeros) +
                           " classes coded 0; the null to split is one class coded 0");
  // A count of 0 would drop the null class from the codes altogether.
  if (n_null < 1) throw InvalidInput("null mixture: the null needs at least 1 class");
  std::vector<int> out;
  for (int c : class_signs) out.insert(out.end(), c == 0 ? n_null : 1, c);
  return out;
}

// On each dimension the first class coded 0 is kept, and every later one is overwritten with its
// mean and a variance 4 times the previous null's, twice the sd: a first variance of 1 gives 1, 4,
// 16.
void spread_null_classes(Params& start, std::span<const int> sign_codes) {
  const std::size_t K = start.n_classes(), J = start.n_dims();
  // Tested before any write, so a refusal leaves `start` unchanged.
  if (sign_codes.size() != J * K || start.sigma2.size() != J * K)
    throw InvalidInput("spread_null_classes: " + std::to_string(sign_codes.size()) + " sign codes for " +
                       std::to_string(J) + " x " + std::to_string(K) + " cells");
  for (std::size_t j = 0; j < J; ++j) {
    // K stands for "no null met yet"; this and the scale restart on each dimension, whose null
    // classes may differ.
    std::size_t first = K;
    double scale = 1.0;
    for (std::size_t k = 0; k < K; ++k) {
      if (sign_codes[j * K + k] != 0) continue;
      if (first == K) {
        first = k;
        continue;
      }
      scale *= 4.0;
      start.mu[j * K + k] = start.mu[j * K + first];
      start.sigma2[j * K + k] = scale * start.sigma2[j * K + first];
    }
  }
}

// Names given by the user are checked and returned as they are, whatever the sign codes. Otherwise
// the codes name the classes if they fit a known layout, and the rank of the means does if not.
std::vector<std::string> class_names(const Params& params, const std::optional<std::vector<int>>& class_signs,
                                     std::span<const std::string> user_names) {
  const std::size_t K = params.n_classes();
  if (!user_names.empty()) {
    if (user_names.size() != K)
      throw InvalidInput("class names: " + std::to_string(user_names.size()) + " names for " + std::to_string(K) +
                             " classes",
                         name_place());
    std::set<std::string> seen;
    for (std::size_t k = 0; k < K; ++k) {
      if (!is_name(user_names[k]))
        throw InvalidInput("class names: \"" + user_names[k] + "\" (class " + std::to_string(k) +
                               ") is not a name: begin with a letter, then letters, digits, '_' or '-'",
                           name_place(k));
      // The comparison is exact, so names differing in case are distinct; the fault is placed on
      // the later of the two classes.
      if (!seen.insert(user_names[k]).second)
        throw InvalidInput("class names: \"" + user_names[k] + "\" is given twice", name_place(k));
    }
    return {user_names.begin(), user_names.end()};
  }

  // Classes by their mean over the dimensions, the lower first.
  const std::size_t J = params.n_dims();
  // Levels stay 0 when mu is not J x K; the stable sort below then keeps the classes in index
  // order, as it does for equal means.
  std::vector<double> level(K, 0.0);
  if (J > 0 && params.mu.size() == J * K)
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t j = 0; j < J; ++j) level[k] += params.mu[j * K + k];
      level[k] /= double(J);
    }
  std::vector<std::size_t> by_mean(K);
  std::iota(by_mean.begin(), by_mean.end(), std::size_t{0});
  std::stable_sort(by_mean.begin(), by_mean.end(), [&](std::size_t a, std::size_t b) { return level[a] < level[b]; });

  const std::optional<std::vector<int>> codes = per_class(class_signs, K);
  std::vector<std::string> names(K);
  if (codes) {
    std::size_t n_down = 0, n_null = 0, n_up = 0, n_other = 0;
    // The chained conditional selects the counter to increase; a code outside -1, 0, 1 counts as
    // other and rules out both sign layouts below.
    for (int c : *codes) (c == -1 ? n_down : c == 0 ? n_null : c == 1 ? n_up : n_other) += 1;
    // Several classes coded 0 are a scale mixture of one null: they share
    // their mean, so they are named by their spread, the narrowest "null",
    // then "null_wide", "null_wide2", ...
    const bool simple = n_other == 0 && n_down <= 1 && n_up <= 1;
    // Two classes on each side need a null between them; any other count above one per side falls
    // through to the numbered names.
    const bool graded = n_other == 0 && n_down == 2 && n_null >= 1 && n_up == 2;
    if (simple || graded) {
      // Variances are summed over the dimensions, so one order of the nulls holds for the whole
      // pattern.
      std::vector<double> spread(K, 0.0);
      if (J > 0 && params.sigma2.size() == J * K)
        for (std::size_t k = 0; k < K; ++k)
          for (std::size_t j = 0; j < J; ++j) spread[k] += params.sigma2[j * K + k];
      std::vector<std::size_t> nulls;
      for (std::size_t k = 0; k < K; ++k)
        if ((*codes)[k] == 0) nulls.push_back(k);
      std::stable_sort(nulls.begin(), nulls.end(), [&](std::size_t a, std::size_t b) { return spread[a] < spread[b]; });
      for (std::size_t rank = 0; rank < nulls.size(); ++rank)
        names[nulls[rank]] = rank == 0 ? "null" : rank == 1 ? "null_wide" : "null_wide" + std::to_string(rank);
      std::size_t down_seen = 0, up_seen = 0;
      // Going up the means, the first down class is the most negative and the second up class the
      // most positive, so those two are the strong ones. The counters move only in the graded
      // layout.
      for (std::size_t k : by_mean) switch ((*codes)[k]) {
          case -1: names[k] = graded && down_seen++ == 0 ? "strong_down" : "down"; break;
          case 0: break;
          default: names[k] = graded && up_seen++ == 1 ? "strong_up" : "up"; break;
        }
      return names;
    }
  }
  // Numbers follow the mean, not the index: means 2, -1, 0 give class2, class0, class1.
  for (std::size_t rank = 0; rank < K; ++rank) names[by_mean[rank]] = "class" + std::to_string(rank);
  return names;
}

// With the names down, null, up, classes 0 and 2 give "down.up".
std::string pattern_name(std::span<const int> classes, std::span<const std::string> names) {
  return joined(classes, names);
}
std::string pattern_name(std::span<const std::uint16_t> classes, std::span<const std::string> names) {
  return joined(classes, names);
}

}  // namespace exlatent
