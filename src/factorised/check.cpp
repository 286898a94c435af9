// The refusals of the factorised engine, made before anything is computed.
#include <cmath>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "factorised/factorised.hpp"

namespace exlatent::factorised {
namespace {

// As the API's InvalidInput, with the API's name of the field at fault.
[[noreturn]] void refuse(const std::string& what, InputPlace place = {}) {
  throw InvalidInput(what, std::move(place));
}

// Subject and dimension are stored counting from 0, while the messages count them from 1: the
// place holds subject 4 where the text says "subject 5".
InputPlace at(const char* field, std::optional<std::size_t> subject, std::optional<std::size_t> dimension,
              std::optional<std::size_t> class_index = std::nullopt) {
  InputPlace place;
  place.field = field;
  place.subject = subject;
  place.dimension = dimension;
  place.class_index = class_index;
  return place;
}

// The tables run class by class within a dimension, so i / n_class is the dimension and i %
// n_class the class. With 3 classes, i = 7 is "dimension 3, class 1": dimensions are named from 1,
// classes from 0.
std::string cell_name(std::size_t i, std::size_t n_class) {
  return "dimension " + std::to_string(i / n_class + 1) + ", class " + std::to_string(i % n_class);
}

void check_table(const char* name, const char* field, const std::vector<double>& v, std::size_t n_class,
                 std::size_t cells, bool positive) {
  // The size comes first because the loop below indexes v up to cells.
  if (v.size() != cells)
    refuse(std::string(name) + " has " + std::to_string(v.size()) + " values, not J x K = " + std::to_string(cells),
           at(field, {}, {}));
  for (std::size_t i = 0; i < cells; ++i) {
    if (!std::isfinite(v[i]))
      refuse(std::string(name) + " of " + cell_name(i, n_class) + " is not finite",
             at(field, {}, i / n_class, i % n_class));
    // NaN has been refused just above, so this catches zero and negative values.
    if (positive && !(v[i] > 0))
      refuse(std::string(name) + " of " + cell_name(i, n_class) + " is not positive",
             at(field, {}, i / n_class, i % n_class));
  }
}

}  // namespace

// Throws at the first fault found, so a normal return means that all the conditions below hold.
// With whole_table false, a dimension that no subject here has observed is accepted.
void check(const Problem& pr, const Parameters& p, bool whole_table) {
  const std::size_t N = pr.n_subj, J = pr.n_dim, K = pr.n_class;
  if (K < 2) refuse("the model needs at least 2 classes, not " + std::to_string(K), at("pi_diag", {}, {}));
  if (J < 2) refuse("the model needs at least 2 dimensions, not " + std::to_string(J), at("observations", {}, {}));
  if (N < 1) refuse("there are no subjects", at("observations", {}, {}));
  // The summaries store a class index as std::uint16_t; with 65535 classes the largest index is
  // 65534, which fits.
  if (K > 65535) refuse("at most 65535 classes, not " + std::to_string(K), at("pi_diag", {}, {}));
  if (!pr.x) refuse("no observations", at("observations", {}, {}));

  // Observations: NaN is missing; anything else must be finite.
  std::vector<char> dimension_seen(J, 0);
  for (std::size_t s = 0; s < N; ++s) {
    const double* row = pr.x + s * J;
    bool any = false;
    for (std::size_t j = 0; j < J; ++j) {
      // This must precede the finite test, which NaN would fail too; past it, a value that is not
      // finite can only be an infinity.
      if (std::isnan(row[j])) continue;
      if (!std::isfinite(row[j]))
        refuse("the observation of subject " + std::to_string(s + 1) + " on dimension " +
                   std::to_string(j + 1) + " is infinite",
               at("observations", s, j));
      any = true;
      dimension_seen[j] = 1;
    }
    if (!any) refuse("subject " + std::to_string(s + 1) + " has no observed dimension", at("observations", s, {}));
  }
  // The flag sits in the loop condition, so the loop does nothing when it is false.
  for (std::size_t j = 0; j < J && whole_table; ++j)
    if (!dimension_seen[j])
      refuse("dimension " + std::to_string(j + 1) + " is missing for every subject", at("observations", {}, j));

  if (p.pi_diag.size() != K)
    refuse("pi_diag has " + std::to_string(p.pi_diag.size()) + " weights, not K = " + std::to_string(K),
           at("pi_diag", {}, {}));
  // A weight of 0 is allowed here, unlike in the background below. NaN < 0 is false, so it is the
  // isfinite test that stops NaN.
  for (std::size_t k = 0; k < K; ++k)
    if (!std::isfinite(p.pi_diag[k]) || p.pi_diag[k] < 0)
      refuse("pi_diag of class " + std::to_string(k) + " is not a finite weight of 0 or more",
             at("pi_diag", {}, {}, k));
  if (!std::isfinite(p.nondiagonal_mass) || p.nondiagonal_mass < 0)
    refuse("the non-diagonal mass is not a finite weight of 0 or more", at("nondiagonal_mass", {}, {}));
  check_table("the mean", "mu", p.mu, K, J * K, false);
  check_table("the variance", "sigma2", p.sigma2, K, J * K, true);
  // An empty background is accepted as it is; the rules below apply once weights are given.
  if (!p.background.empty()) {
    if (p.background.size() != K)
      refuse("the background has " + std::to_string(p.background.size()) + " weights, not K = " + std::to_string(K),
             at("background_weights", {}, {}));
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) {
      if (!std::isfinite(p.background[k]) || !(p.background[k] > 0))
        refuse("the background weight of class " + std::to_string(k) + " is not positive and finite",
               at("background_weights", {}, {}, k));
      sum += p.background[k];
    }
    // The tolerance leaves room for rounding: three weights of 1.0 / 3 pass, while three of 0.3333
    // sum to 0.9999 and are refused.
    if (std::fabs(sum - 1.0) > 1e-9) refuse("the background weights do not sum to 1", at("background_weights", {}, {}));
  }
}

}  // namespace exlatent::factorised
