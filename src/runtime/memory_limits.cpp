/*
 * Gathers what bounds the process's memory and turns each bound into the bytes still free under
 * it. current_memory_sources() takes a snapshot of limits and present use, and memory_limits()
 * works from that snapshot alone, without asking the system. The cgroup reader carries one running
 * lowest through the v2 and then the v1 hierarchy, together with the file and cgroup it came from,
 * so that a message can name the limit that binds.
 */
#include "runtime/memory_limits.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "runtime/cgroup_files.hpp"

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace exlatent::runtime {

namespace {

// No machine has an exabyte: beyond this a limit file means "none".
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 60;

std::optional<std::uint64_t> limit_bytes(std::string_view text) {
  const auto bytes = cgroup::whole_number(text);
  // The kernel's v1 value for no limit, 9223372036854771712 with 4 KiB pages, is above 2^60 and so
  // becomes none, while 0 stays a real limit.
  if (!bytes || *bytes < 0 || static_cast<std::uint64_t>(*bytes) >= kNoLimitFrom)
    return std::nullopt;
  return static_cast<std::uint64_t>(*bytes);
}

void keep_lowest(std::optional<CgroupMemoryLimit>& lowest, std::optional<std::uint64_t> bytes,
                 const char* file, const std::string& cgroup) {
  // Strictly lower, so on a tie the limit found first keeps its name.
  if (bytes && (!lowest || *bytes < lowest->bytes))
    lowest = CgroupMemoryLimit{*bytes, file, cgroup};
}

// The cgroup `path` and its ancestors as /proc/self/cgroup would name them,
// beside their directories under `mount`.
void lowest_on_the_way_up(std::optional<CgroupMemoryLimit>& lowest,
                          const std::filesystem::path& mount, const std::string& path,
                          const char* file,
                          std::optional<std::uint64_t> (*parse)(std::string_view)) {
  std::filesystem::path name =
      std::filesystem::path("/") / std::filesystem::path(path).relative_path();
  for (const auto& dir : cgroup::cgroup_and_ancestors(mount, path)) {
    if (const auto text = cgroup::file_text(dir / file))
      keep_lowest(lowest, parse(*text), file, name.string());
    // Moves up in step with `dir` even when the file was missing, or later limits would be
    // reported under the wrong cgroup; the parent of / is / itself.
    name = name.parent_path();
  }
}

// [VmSize, VmRSS] in bytes from /proc/self/statm, 0 where it cannot be read.
std::pair<std::uint64_t, std::uint64_t> statm_bytes() {
  std::pair<std::uint64_t, std::uint64_t> bytes{0, 0};
#if defined(_SC_PAGESIZE)
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return bytes;
  unsigned long long size = 0, resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  // statm counts pages: 2000 and 500 with 4096-byte pages give 8192000 and 2048000 bytes. Unless
  // both fields are read, both results stay 0.
  if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2 && page > 0)
    bytes = {size * static_cast<std::uint64_t>(page), resident * static_cast<std::uint64_t>(page)};
  std::fclose(statm);
#endif
  return bytes;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot tell. Both factors are widened before multiplying, so
  // a 32-bit long does not overflow.
  if (pages > 0 && page > 0)
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
  return 0;
}

std::optional<std::uint64_t> bytes_of_memory_max(std::string_view memory_max) {
  if (cgroup::trimmed(memory_max) == "max") return std::nullopt;
  return limit_bytes(memory_max);
}

std::optional<std::uint64_t> bytes_of_limit_in_bytes(std::string_view limit_in_bytes) {
  return limit_bytes(limit_in_bytes);
}

std::optional<CgroupMemoryLimit> cgroup_memory_limit(const std::filesystem::path& cgroup_root,
                                                     std::string_view proc_self_cgroup) {
  std::optional<CgroupMemoryLimit> lowest;
  if (const auto path = cgroup::unified_cgroup(proc_self_cgroup))
    lowest_on_the_way_up(lowest, cgroup_root, *path, "memory.max", bytes_of_memory_max);
  if (const auto path = cgroup::controller_cgroup(proc_self_cgroup, "memory"))
    lowest_on_the_way_up(lowest, cgroup_root / "memory", *path, "memory.limit_in_bytes",
                         bytes_of_limit_in_bytes);
  return lowest;
}

MemorySources current_memory_sources() {
  MemorySources s;
  s.physical = physical_memory_bytes();
  if (const auto self = cgroup::file_text("/proc/self/cgroup"))
    s.cgroup = cgroup_memory_limit("/sys/fs/cgroup", *self);
#if defined(RLIMIT_AS)
  rlimit limit{};
  // The soft limit is the one the kernel enforces.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    s.address_space = static_cast<std::uint64_t>(limit.rlim_cur);
#endif
  std::tie(s.mapped, s.resident) = statm_bytes();
  return s;
}

std::vector<MemoryLimit> memory_limits(const MemorySources& s) {
  // Unsigned subtraction would wrap to a huge room once the process holds more than the limit, so
  // such a limit has 0.0 left instead.
  const auto left = [](std::uint64_t limit, std::uint64_t held) {
    return limit > held ? static_cast<double>(limit - held) : 0.0;
  };
  std::vector<MemoryLimit> limits;
  // An unknown size of 0 is left out, since as a limit it would leave no room at all.
  if (s.physical != 0)
    limits.push_back(
        {MemoryLimit::Kind::PhysicalMemory, left(s.physical, s.resident), "of this machine"});
  if (s.cgroup)
    limits.push_back({MemoryLimit::Kind::Cgroup, left(s.cgroup->bytes, s.resident),
                      "of " + s.cgroup->file + " of cgroup " + s.cgroup->cgroup});
  if (s.address_space)
    limits.push_back({MemoryLimit::Kind::AddressSpace, left(*s.address_space, s.mapped),
                      "left under the address-space limit (RLIMIT_AS)"});
  return limits;
}

std::vector<MemoryLimit> current_memory_limits() { return memory_limits(current_memory_sources()); }

}  // namespace exlatent::runtime
