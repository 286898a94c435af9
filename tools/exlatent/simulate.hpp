// `exlatent simulate`: default parameters to draw from, and the table it
// writes (the draws themselves are the API's exlatent::simulate).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <exlatent/exlatent.hpp>

namespace exlatent::cli {

// Parameters to simulate from when none are given: means evenly spaced from
// -3 to 3 (the middle class of an odd K at 0), variances 1; for odd K the
// middle class's diagonal weight is 0.85 and the other classes share 0.06,
// for even K every class has 0.9 / K; delta gives the rest to the
// non-diagonal patterns. For K = 3: a few per cent concordant down and up.
Params default_simulation_params(std::size_t n_classes, std::size_t n_dims);

// The table `exlatent fit` reads: id, d1..dJ, truth (the pattern drawn, as
// class digits); observations with four decimals; gzip-compressed with `gzip`.
void write_simulation(std::FILE* out, const Simulation& sim, const Params& params, bool gzip = false);

// Whether an output's name asks for gzip: it ends in ".gz".
bool gzip_name(const std::string& path);

}  // namespace exlatent::cli
