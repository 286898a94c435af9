// Model parameters as JSON, the shape params.json is written in, so a fit's
// output can start another fit or drive `exlatent simulate`:
//   {"weights": [K], "delta": d, "means": [[K] x J], "variances": [[K] x J]}
// with, optionally, "nondiagonal_mass" (the prior mass of all non-diagonal
// patterns, (K^J - K) x delta; read in place of delta when given, since delta
// underflows to 0 at large J) and "background_weights" ([K], a distribution
// over the classes: the product background). Other members (log10_delta
// among them) are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <exlatent/exlatent.hpp>
#include <nlohmann/json.hpp>

namespace exlatent::cli {

// Parses and checks the shape and values: K >= 2 weights, J >= 2 rows of K
// finite means and K positive finite variances, finite weights and delta.
// Throws DataError naming `name` and the member at fault.
Params parse_params(std::string_view text, const std::string& name);

// read_input + parse_params.
Params read_params_file(const std::string& path);

// Dimensions of a checked Params.
std::size_t n_dims_of(const Params& p);

// The members above for `p`, means and variances one row per dimension.
nlohmann::ordered_json params_json(const Params& p);

}  // namespace exlatent::cli
