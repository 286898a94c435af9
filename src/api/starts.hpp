// Starting values: the data-driven default and the seeded perturbations that
// make several starts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::detail {

// The sign step applied to a set of starting values: code 0 gives mean 0 and
// variance 1, code -1 caps a mean at 0, code 1 floors it at 0.
void apply_sign_codes(Params& p, const std::optional<std::vector<int>>& codes);

// Start `index` (>= 1) of several: `base` with every free mean moved by
// 0.5 * sqrt(variance) * z and every free variance scaled by exp(0.5 * z').
Params perturbed_start(const Params& base, const std::optional<std::vector<int>>& codes,
                       std::uint64_t seed, int index);

}  // namespace exlatent::detail
