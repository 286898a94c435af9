/*
 * Turns model parameters between JSON text and Params, refusing input that is malformed or out of
 * range before a caller can use it. Reading takes the number of classes from the weights and the
 * number of dimensions from the means, then holds every other array to those sizes. Matrices are
 * flattened one dimension after another on the way in and cut back into rows on the way out, so
 * parser and writer must agree on that order. A file is read only after any unfinished replacement
 * in its directory has been dealt with.
 */
#include "params_file.hpp"

#include <cmath>

#include "errors.hpp"
#include "fit_report.hpp"
#include "input.hpp"
#include "output_set.hpp"

namespace exlatent::cli {
namespace {

using nlohmann::json;

// Holds the input's name so that every failure message starts with it. Each check either returns
// the value it was given or throws through fail(), so calls can be nested.
class Checker {
 public:
  explicit Checker(std::string name) : name_(std::move(name)) {}

  [[noreturn]] void fail(const std::string& what) const { throw DataError(name_ + ": " + what); }

  // The reference points into root, which must outlive it; parse_params keeps root alive until it
  // returns.
  const json& member(const json& root, const char* key) const {
    auto it = root.find(key);
    if (it == root.end()) fail(std::string("no \"") + key + "\" member");
    return *it;
  }

  double number(const json& v, const std::string& where) const {
    if (!v.is_number()) fail(where + " is not a number");
    double x = v.get<double>();
    if (!std::isfinite(x)) fail(where + " is not finite");
    return x;
  }

  // A size of 0 accepts any length, an empty array included, so callers that pass 0 check the
  // length themselves.
  const json& array(const json& v, const std::string& where, std::size_t size) const {
    if (!v.is_array()) fail(where + " is not an array");
    if (size != 0 && v.size() != size)
      fail(where + " has " + std::to_string(v.size()) + " entries, expected " + std::to_string(size));
    return v;
  }

 private:
  std::string name_;
};

}  // namespace

Params parse_params(std::string_view text, const std::string& name) {
  const Checker check(name);
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // what() is "[json.exception.parse_error.101] parse error at line L, column C: ...";
    // a number beyond the double range is an out_of_range error of the parser.
    std::string what = e.what();
    // Cuts the library's bracketed prefix at the first "] "; a message without one is passed on
    // whole.
    std::size_t at = what.find("] ");
    check.fail("invalid JSON: " + (at == std::string::npos ? what : what.substr(at + 2)));
  }
  if (!root.is_object()) check.fail("expected a JSON object with weights, delta, means, variances");

  Params p;
  const json& weights = check.array(check.member(root, "weights"), "\"weights\"", 0);
  if (weights.size() < 2) check.fail("\"weights\" has " + std::to_string(weights.size()) +
                                     " entries; a model needs at least 2 classes");
  // From here K is at least 2, so passing it to array() as a size never means "any length".
  const std::size_t K = weights.size();
  for (std::size_t k = 0; k < K; ++k) {
    const std::string where = "weights[class " + std::to_string(k) + "]";
    p.pi_diag.push_back(check.number(weights[k], where));
    if (p.pi_diag.back() < 0) check.fail(where + " = " + weights[k].dump() + ": weights must not be negative");
  }
  p.delta = check.number(check.member(root, "delta"), "\"delta\"");
  // root["delta"] would insert a missing member, but member() has already shown that it is there.
  if (p.delta < 0) check.fail("\"delta\" = " + root["delta"].dump() + ": delta must not be negative");

  const json& means = check.array(check.member(root, "means"), "\"means\"", 0);
  const json& variances = check.array(check.member(root, "variances"), "\"variances\"", 0);
  if (means.size() < 2) check.fail("\"means\" has " + std::to_string(means.size()) +
                                   " rows (dimensions); a model needs at least 2");
  // Must come before the loop, which indexes variances by the rows of means without a bounds
  // check.
  if (variances.size() != means.size())
    check.fail("\"variances\" has " + std::to_string(variances.size()) + " rows, \"means\" has " +
               std::to_string(means.size()));
  for (std::size_t j = 0; j < means.size(); ++j) {
    // The bracket is left open so that it can end as "[dim 2]" for a row or "[dim 2, class 0]" for
    // a cell. Dimensions count from 1 in messages, classes from 0.
    const std::string dim = "[dim " + std::to_string(j + 1);
    const json& m = check.array(means[j], "means" + dim + "]", K);
    const json& v = check.array(variances[j], "variances" + dim + "]", K);
    for (std::size_t k = 0; k < K; ++k) {
      const std::string cell = dim + ", class " + std::to_string(k) + "]";
      // Cells are appended row by row, so dimension j, class k lands at j * K + k: with K = 3, j =
      // 1 and k = 2 give index 5. sigma2 is filled in step with the same layout.
      p.mu.push_back(check.number(m[k], "means" + cell));
      double s = check.number(v[k], "variances" + cell);
      if (!(s > 0))
        check.fail("variances" + cell + " = " + v[k].dump() + ": variances must be positive");
      p.sigma2.push_back(s);
    }
  }
  // The non-diagonal mass, when given, is the weight a fit works with: delta
  // underflows to 0 at large J, the mass does not.
  if (auto it = root.find("nondiagonal_mass"); it != root.end() && !it->is_null()) {
    const double mass = check.number(*it, "\"nondiagonal_mass\"");
    if (mass < 0) check.fail("\"nondiagonal_mass\" = " + it->dump() + ": the mass must not be negative");
    p.nondiagonal_mass = mass;
  }
  if (auto it = root.find("background_weights"); it != root.end() && !it->is_null()) {
    const json& w = check.array(*it, "\"background_weights\"", 0);
    if (w.size() != K)
      check.fail("\"background_weights\" has " + std::to_string(w.size()) + " entries; the " + std::to_string(K) +
                 " classes of \"weights\" need one each");
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) {
      const std::string where = "background_weights[class " + std::to_string(k) + "]";
      const double v = check.number(w[k], where);
      // Zero is refused as well, which keeps the logarithm taken below finite.
      if (!(v > 0)) check.fail(where + " = " + w[k].dump() + ": background weights must be positive");
      p.background_weights.push_back(v);
      sum += v;
    }
    // Three weights of 0.3333333333 miss 1 by about 1e-10 and are accepted, then rescaled; three
    // of 0.333 miss it by 0.001 and are refused.
    if (!(std::fabs(sum - 1.0) <= 1e-9))
      check.fail("\"background_weights\" sum to " + json(sum).dump() + ", not 1: they are a distribution over the " +
                 std::to_string(K) + " classes");
    // Within the tolerance they are made a distribution to rounding (weights
    // a fit wrote, whose sum is 1 to the last bits, are kept as they are).
    if (std::fabs(sum - 1.0) > 1e-15)
      for (double& v : p.background_weights) v /= sum;
    // The non-diagonal patterns share 1 - sum_k w[k]^J of the background:
    // weights with (almost) all of it on one class leave them nothing.
    const double J = static_cast<double>(means.size());
    double diagonal_share = 0;
    for (double v : p.background_weights) diagonal_share += std::exp(J * std::log(v));
    // Weights 0.5 and 0.5 over 3 dimensions give 0.125 + 0.125 = 0.25 and leave 0.75 for the other
    // patterns. Weights 1 and 1e-20 also pass the sum check, but their share rounds to 1 and is
    // refused here.
    if (!(diagonal_share < 1.0 - 1e-15))
      check.fail("\"background_weights\" put so nearly all of the weight on one class that, over " +
                 std::to_string(means.size()) +
                 " dimensions, the patterns that are not diagonal get no background; give the other classes "
                 "more weight");
  }
  return p;
}

Params read_params_file(const std::string& path) {
  // A params.json of an output directory that a stopped run left half
  // replaced is read once the replacement is finished.
  finish_before_reading(path, result_file_names());
  return parse_params(read_input(path), display_name(path));
}

// Without classes the answer is 0, which avoids a division by zero; otherwise 6 means over 3
// classes make 2 dimensions.
std::size_t n_dims_of(const Params& p) { return p.pi_diag.empty() ? 0 : p.mu.size() / p.pi_diag.size(); }

nlohmann::ordered_json params_json(const Params& p) {
  const std::size_t K = p.n_classes(), J = n_dims_of(p);
  nlohmann::ordered_json out;
  out["weights"] = p.pi_diag;
  out["delta"] = p.delta;
  // parse_params takes this up again, so a delta that underflowed to 0 does not lose the mass on a
  // round trip.
  out["nondiagonal_mass"] = p.mass();
  // log10(delta), finite where delta underflows to 0 (null for a mass of 0).
  const double log10_delta = p.log10_delta();
  out["log10_delta"] = std::isfinite(log10_delta) ? nlohmann::ordered_json(log10_delta) : nlohmann::ordered_json();
  // Left out when empty, so that reading the result back leaves the weights empty too.
  if (!p.background_weights.empty()) out["background_weights"] = p.background_weights;
  // Undoes the flattening of parse_params: row j is the cells from j * K up to, not including, (j
  // + 1) * K.
  auto rows = [&](const std::vector<double>& cells) {
    nlohmann::ordered_json r = nlohmann::ordered_json::array();
    for (std::size_t j = 0; j < J; ++j)
      r.push_back(std::vector<double>(cells.begin() + j * K, cells.begin() + (j + 1) * K));
    return r;
  };
  out["means"] = rows(p.mu);
  out["variances"] = rows(p.sigma2);
  return out;
}

}  // namespace exlatent::cli
