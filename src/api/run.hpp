// What one run of the step sequence leaves, whichever steps computed it.
#pragma once

#include <vector>

#include "exlatent/exlatent.hpp"
#include "steps/problem.hpp"

namespace exlatent::detail {

struct Run {
  Params params;              // the fitted parameters
  std::vector<double> table;  // empty unless kept and made
  steps::Outcome outcome;
};

}  // namespace exlatent::detail
