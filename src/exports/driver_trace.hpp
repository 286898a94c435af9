// Where the two exported drivers write their trace. The library's own
// definitions (driver_trace.cpp) give standard output, as a .C host expects.
// A host that compiles the library's sources into itself and has a console
// of its own (R, whose package must not write to standard output) compiles
// its definitions of these two functions in place of driver_trace.cpp; the
// lines and their bytes stay the library's.
#pragma once

#include <cstdio>

namespace exlatent::exports {

// The stream for one driver call's trace; nullptr writes none.
std::FILE* open_driver_trace() noexcept;

// After that call, with what open_driver_trace() gave.
void close_driver_trace(std::FILE* stream) noexcept;

}  // namespace exlatent::exports
