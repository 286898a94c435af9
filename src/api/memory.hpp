// The memory a fit may plan with.
#pragma once

#include <cstdint>

namespace exlatent::detail {

// Physical memory of this machine in bytes, or 0 where it cannot be told.
std::uint64_t physical_memory_bytes();

}  // namespace exlatent::detail
