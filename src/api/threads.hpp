// The thread count a fit runs on.
#pragma once

#include <algorithm>
#include <thread>

namespace exlatent::detail {

// 0 asks for every hardware thread (at least one).
inline unsigned resolve_threads(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace exlatent::detail
