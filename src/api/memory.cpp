/*
 * Multiplies the system's count of physical pages by the page size, giving 0 if either query fails
 * or is not offered.
 */
#include "api/memory.hpp"

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace exlatent::detail {

std::uint64_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
  return 0;
}

}  // namespace exlatent::detail
