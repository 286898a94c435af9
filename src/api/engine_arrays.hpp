// The engine's view of the API's data and parameters.
#pragma once

#include "exact/engine.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::detail {

// The engine reads the observations and reads and writes `p` in place; the
// sign codes, the table and the starting table are the caller's to set.
inline exact::Arrays engine_arrays(const Observations& data, Params& p) {
  exact::Arrays a;
  a.x = data.values.data();
  a.pi_diag = p.pi_diag.data();
  a.delta = &p.delta;
  a.mu = p.mu.data();
  a.sigma2 = p.sigma2.data();
  return a;
}

}  // namespace exlatent::detail
