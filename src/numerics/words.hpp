// Numbers as the messages print them, for every implementation alike.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace exlatent::numerics {

// A double as the messages print it ("%g": -0.5, nan, inf).
inline std::string format_real(double v) {
  if (std::isnan(v)) return "nan";  // the sign of a NaN means nothing to a reader
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace exlatent::numerics
