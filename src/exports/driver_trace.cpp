/*
 * Hands out standard output, so closing has nothing to release.
 */
#include "exports/driver_trace.hpp"

namespace exlatent::exports {

std::FILE* open_driver_trace() noexcept { return stdout; }

void close_driver_trace(std::FILE*) noexcept {}

}  // namespace exlatent::exports
