#include "commands.hpp"

namespace exlatent::cli {

// The project version, passed in by the build.
const char* tool_version() { return EXLATENT_TOOL_VERSION; }

}  // namespace exlatent::cli
