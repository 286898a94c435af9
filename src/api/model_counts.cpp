// Counts of the model that the API reports: patterns and free parameters.
#include <limits>

#include "api/checks.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

std::uint64_t pattern_count(std::size_t n_classes, std::size_t n_dims) {
  std::uint64_t count = 1;
  for (std::size_t j = 0; j < n_dims; ++j) {
    if (n_classes != 0 && count > std::numeric_limits<std::uint64_t>::max() / n_classes)
      throw ResourceError("K^J = " + std::to_string(n_classes) + "^" + std::to_string(n_dims) +
                          " patterns overflow 64 bits");
    count *= n_classes;
  }
  return count;
}

std::vector<int> pattern_classes(std::uint64_t index, std::size_t n_classes, std::size_t n_dims) {
  detail::check_class_count(n_classes);
  if (index >= pattern_count(n_classes, n_dims))
    throw InvalidInput("pattern " + std::to_string(index) + " is beyond the " +
                       std::to_string(pattern_count(n_classes, n_dims)) + " patterns of K = " +
                       std::to_string(n_classes) + ", J = " + std::to_string(n_dims));
  // The last dimension is the least significant digit.
  std::vector<int> classes(n_dims);
  for (std::size_t j = n_dims; j-- > 0;) {
    classes[j] = static_cast<int>(index % n_classes);
    index /= n_classes;
  }
  return classes;
}

std::size_t free_parameter_count(std::size_t n_classes, std::size_t n_dims,
                                 const std::optional<std::vector<int>>& sign_codes) {
  detail::check_class_count(n_classes);
  const std::size_t cells = n_classes * n_dims;
  detail::check_sign_codes(sign_codes, cells);
  std::size_t fixed = 0;
  if (sign_codes)
    for (int code : *sign_codes)
      if (code == 0) ++fixed;
  return n_classes + 2 * (cells - fixed);
}

}  // namespace exlatent
