// A child process held to the address space it has mapped plus a margin: how
// the tests meet the end of a machine's memory without using it up.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace exlatent_test {

// The bytes this process has mapped now; 0 where /proc cannot tell.
inline std::uint64_t mapped_bytes() {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// RLIMIT_AS set to what is mapped now plus `margin` bytes; false where the
// mapped size cannot be read or the limit cannot be set.
inline bool limit_address_space_beyond_mapped(std::uint64_t margin) {
  const std::uint64_t mapped = mapped_bytes();
  if (mapped == 0) return false;
  const auto room = static_cast<rlim_t>(mapped + margin);
  const rlimit limit{room, room};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace exlatent_test
