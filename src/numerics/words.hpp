// Numbers as the messages print them, for every implementation alike.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "exlatent/exlatent.hpp"

namespace exlatent::numerics {

// A double as the messages print it ("%g": -0.5, nan, inf).
inline std::string format_real(double v) {
  if (std::isnan(v)) return "nan";  // the sign of a NaN means nothing to a reader
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The first subject whose likelihood is not positive and finite, as an
// evaluation at fixed parameters reports it; nothing if there is none.
inline std::optional<Breakdown> unusable_likelihood(std::span<const double> subject_likelihood) {
  for (std::size_t s = 0; s < subject_likelihood.size(); ++s) {
    const double lik = subject_likelihood[s];
    if (std::isfinite(lik) && lik > 0) continue;
    return Breakdown{s, 0,
                     "the likelihood of subject " + std::to_string(s + 1) + " is " + format_real(lik) +
                         " under these parameters"};
  }
  return std::nullopt;
}

}  // namespace exlatent::numerics
