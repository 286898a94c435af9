// Arguments that would make a building block write outside the host's arrays
// or recurse without end. Inside the documented limits none of these fire.
#pragma once

#include <limits>

namespace exlatent {

inline constexpr double kRejected = std::numeric_limits<double>::quiet_NaN();

inline bool counts_unusable(int n_class, int n_dim) { return n_class < 1 || n_dim < 1; }
inline bool below_one(int value) { return value < 1; }

}  // namespace exlatent
