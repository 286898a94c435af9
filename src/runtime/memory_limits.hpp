// The memory a fit may plan with: the lowest of the machine's physical
// memory, the memory limit of the process's control group and its
// address-space limit, each less what the process holds already.
//
// The parsers take file contents, and the cgroup reader a directory standing
// for /sys/fs/cgroup, so that they can be tried on any layout; the limits
// themselves are computed from MemorySources, which a test may make up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exlatent::runtime {

// Physical memory of this machine in bytes, or 0 where it cannot be told.
std::uint64_t physical_memory_bytes();

// A cgroup's memory limit: the lowest memory.max (cgroup v2) or
// memory.limit_in_bytes (v1) from the process's cgroup up to the root.
struct CgroupMemoryLimit {
  std::uint64_t bytes = 0;
  std::string file;    // "memory.max" or "memory.limit_in_bytes"
  std::string cgroup;  // the cgroup whose file it is, as /proc/self/cgroup names it
};

// cgroup v2 memory.max: bytes, or "max" for none. nullopt for none or
// contents of neither form.
std::optional<std::uint64_t> bytes_of_memory_max(std::string_view memory_max);
// cgroup v1 memory.limit_in_bytes: bytes; the kernel shows no limit as about
// 2^63, which (like anything from 2^60 up) is none here.
std::optional<std::uint64_t> bytes_of_limit_in_bytes(std::string_view limit_in_bytes);

// The lowest limit on the way from the process's own cgroup (named by the
// text of /proc/self/cgroup) up to the root under `cgroup_root`: memory.max of
// cgroup v2, and memory.limit_in_bytes of the v1 memory controller mounted at
// `memory`; a parent's limit binds its children too. nullopt for none.
std::optional<CgroupMemoryLimit> cgroup_memory_limit(const std::filesystem::path& cgroup_root,
                                                     std::string_view proc_self_cgroup);

// What the limits are computed from.
struct MemorySources {
  std::uint64_t physical = 0;                  // 0: not known
  std::optional<CgroupMemoryLimit> cgroup;     // none: no cgroup limit
  std::optional<std::uint64_t> address_space;  // RLIMIT_AS; none: unlimited
  std::uint64_t mapped = 0;                    // the process's address space now (VmSize)
  std::uint64_t resident = 0;                  // its resident memory now (VmRSS)
};

// The sources of this process now: sysconf, /proc/self/cgroup and
// /sys/fs/cgroup, getrlimit, /proc/self/statm.
MemorySources current_memory_sources();

// One ceiling on what a fit may take, and what the messages call it.
struct MemoryLimit {
  enum class Kind { PhysicalMemory, Cgroup, AddressSpace };
  Kind kind = Kind::PhysicalMemory;
  double room = 0.0;  // bytes left for the fit under this limit
  // "of this machine", "of memory.max of cgroup /batch/job7", "left under
  // the address-space limit (RLIMIT_AS)": the words after "the 2.0 GiB".
  std::string name;
  // Address-space limit only: what threads that have ended left mapped for
  // new ones to take over, the allocator arenas on its free list and the
  // stacks in the thread library's cache (both set by the memory plan).
  unsigned free_arenas = 0;
  unsigned cached_stacks = 0;
};

// The limits of `sources`, each less what the process holds already: the
// resident memory against physical memory and the cgroup's limit, the
// address space mapped against RLIMIT_AS (which also counts address space
// that is never touched, such as thread stacks). Empty where none is known.
std::vector<MemoryLimit> memory_limits(const MemorySources& sources);

// memory_limits(current_memory_sources()).
std::vector<MemoryLimit> current_memory_limits();

}  // namespace exlatent::runtime
