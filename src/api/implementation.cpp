/*
 * Picks the factorised numerics when asked for by name and the exact ones otherwise.
 */
#include "api/implementation.hpp"

#include "exact/numerics.hpp"
#include "factorised/numerics.hpp"

namespace exlatent::detail {

const numerics::Numerics& implementation(Numerics numerics) {
  return numerics == Numerics::Factorised ? factorised::numerics() : exact::numerics();
}

}  // namespace exlatent::detail
