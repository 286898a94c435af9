// Counts of the model that the API reports: patterns, the non-diagonal
// weight in its two forms, free parameters, and the labels of the
// per-dimension posteriors.
#include <cmath>
#include <limits>

#include "api/checks.hpp"
#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"

namespace exlatent {

// Multiplies one dimension at a time so that an overflow is caught before it happens. Zero
// dimensions give 1, and zero classes with at least one dimension give 0.
std::uint64_t pattern_count(std::size_t n_classes, std::size_t n_dims) {
  std::uint64_t count = 1;
  for (std::size_t j = 0; j < n_dims; ++j) {
    // Dividing the maximum keeps the test itself from overflowing, and the zero check guards that
    // division. With K = 2 a count of 2^63 passes for J = 63, while J = 64 throws.
    if (n_classes != 0 && count > std::numeric_limits<std::uint64_t>::max() / n_classes) {
      ResourceShortfall facts;
      facts.resource = Resource::PatternCount;
      // The exact count does not fit the integer, so the amount is rebuilt from its logarithm as a
      // double, which becomes infinite for very large J.
      facts.needed = std::exp(log_pattern_count(n_classes, n_dims));
      facts.available = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
      facts.statement = "K^J = " + std::to_string(n_classes) + "^" + std::to_string(n_dims) + " patterns overflow 64 bits";
      throw ResourceError(facts.statement, facts);
    }
    count *= n_classes;
  }
  return count;
}

double log_pattern_count(std::size_t n_classes, std::size_t n_dims) {
  return static_cast<double>(n_dims) * std::log(static_cast<double>(n_classes));
}

double delta_of_mass(double nondiagonal_mass, std::size_t n_classes, std::size_t n_dims) {
  detail::check_class_count(n_classes);
  return factorised::delta(nondiagonal_mass, n_classes, n_dims);
}

double mass_of_delta(double delta, std::size_t n_classes, std::size_t n_dims) {
  detail::check_class_count(n_classes);
  return factorised::nondiagonal_mass_of_delta(delta, n_classes, n_dims);
}

// A stored mass takes precedence over delta, which is converted only when no mass is set.
double Params::mass() const {
  if (nondiagonal_mass) return *nondiagonal_mass;
  // With one class or one dimension, K^J - K is 0: no pattern lies off the diagonal to carry
  // weight.
  if (n_classes() < 2 || n_dims() < 2) return 0.0;
  return factorised::nondiagonal_mass_of_delta(delta, n_classes(), n_dims());
}

double Params::log10_delta() const {
  if (n_classes() < 2 || n_dims() < 2) return -std::numeric_limits<double>::infinity();
  return factorised::log_delta(mass(), n_classes(), n_dims()) / std::log(10.0);
}

std::string dimension_class_label(std::string_view dimension, std::size_t class_index) {
  return std::string(dimension) + ":" + std::to_string(class_index);
}

// Writes the index in base K: for K = 3, J = 2, index 5 gives classes {1, 2}. The range check
// calls pattern_count, so a K^J beyond 64 bits throws ResourceError here too.
std::vector<int> pattern_classes(std::uint64_t index, std::size_t n_classes, std::size_t n_dims) {
  detail::check_class_count(n_classes);
  if (index >= pattern_count(n_classes, n_dims))
    throw InvalidInput("pattern " + std::to_string(index) + " is beyond the " +
                           std::to_string(pattern_count(n_classes, n_dims)) + " patterns of K = " +
                           std::to_string(n_classes) + ", J = " + std::to_string(n_dims),
                       detail::field_place("index"));
  // The last dimension is the least significant digit.
  std::vector<int> classes(n_dims);
  // Testing before decrementing lets the unsigned j reach 0 without wrapping.
  for (std::size_t j = n_dims; j-- > 0;) {
    classes[j] = static_cast<int>(index % n_classes);
    index /= n_classes;
  }
  return classes;
}

std::size_t free_parameter_count(std::size_t n_classes, std::size_t n_dims,
                                 const std::optional<std::vector<int>>& sign_codes, Background background,
                                 NullModel null) {
  detail::check_class_count(n_classes);
  const std::size_t cells = n_classes * n_dims;
  detail::check_sign_codes(sign_codes, cells);
  std::size_t fixed = 0;
  if (sign_codes)
    for (int code : *sign_codes)
      if (code == 0 && null == NullModel::Theoretical) ++fixed;
  // Fitted, the classes coded 0 on a dimension share one mean: each beyond
  // the first adds its variance alone.
  std::size_t shared_means = 0;
  // Codes {0, 0, 1} on one dimension leave two free means instead of three, so shared_means grows
  // by 1.
  if (sign_codes && null == NullModel::Empirical)
    for (std::size_t j = 0; j < n_dims; ++j) {
      std::size_t nulls = 0;
      for (std::size_t k = 0; k < n_classes; ++k) nulls += (*sign_codes)[j * n_classes + k] == 0;
      if (nulls > 1) shared_means += nulls - 1;
    }
  const std::size_t background_weights = background == Background::Product ? n_classes - 1 : 0;
  // The K diagonal weights and the off-diagonal one sum to 1, leaving K free. For K = 3, J = 2,
  // one 0 per dimension, a theoretical null and a product background: 3 + 2 * (6 - 2) - 0 + 2 =
  // 13.
  return n_classes + 2 * (cells - fixed) - shared_means + background_weights;
}

}  // namespace exlatent
