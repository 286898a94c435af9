/*
 * Works out how many CPUs this process can use by combining several limits and keeping the lowest.
 * The affinity mask comes first, with the machine's hardware thread count standing in where the
 * mask gives nothing, and the cgroup quota can then lower the result. An empty optional means that
 * a source sets no limit or cannot be read, so it is skipped rather than counted as zero.
 */
#include "runtime/cpu_budget.hpp"

#include "runtime/cgroup_files.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>

#include <cerrno>
#endif

namespace exlatent::runtime::cpu_budget {

namespace {

using cgroup::file_text;
using cgroup::whole_number;

// ceil(quota / period) CPUs, at least 1; nullopt unless both are positive.
std::optional<unsigned> cpus_of_quota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // The remainder is tested separately because quota + period - 1 could overflow for a huge quota:
  // 150000 over 100000 gives 1 + 1 = 2, and 50000 over 100000 gives 0 + 1 = 1.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// An empty optional compares below every value, so both are tested for emptiness before the
// numbers are compared.
void keep_lowest(std::optional<unsigned>& lowest, std::optional<unsigned> cpus) {
  if (cpus && (!lowest || *cpus < *lowest)) lowest = cpus;
}

// quota(dir) for the cgroup `path` under `mount` and each of its ancestors up
// to the mount itself: a parent's quota binds its children too.
template <class Quota>
std::optional<unsigned> lowest_on_the_way_up(const std::filesystem::path& mount,
                                             const std::string& path, Quota quota) {
  std::optional<unsigned> lowest;
  // A level without a quota does not end the walk: with 4 CPUs here, none at the parent and 3
  // above it, the result is 3.
  for (const auto& dir : cgroup::cgroup_and_ancestors(mount, path)) keep_lowest(lowest, quota(dir));
  return lowest;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  cpu_max = cgroup::trimmed(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = whole_number(quota), period = whole_number(cpu_max.substr(space + 1));
  if (!q || !period) return std::nullopt;
  return cpus_of_quota(*q, *period);
}

std::optional<unsigned> cpus_of_cfs_quota(std::string_view quota_us, std::string_view period_us) {
  const auto q = whole_number(quota_us), period = whole_number(period_us);
  if (!q || !period) return std::nullopt;
  return cpus_of_quota(*q, *period);
}

std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup) {
  return cgroup::unified_cgroup(proc_self_cgroup);
}

std::optional<std::string> cpu_controller_cgroup(std::string_view proc_self_cgroup) {
  return cgroup::controller_cgroup(proc_self_cgroup, "cpu");
}

std::optional<unsigned> quota_cpus(const std::filesystem::path& cgroup_root,
                                   std::string_view proc_self_cgroup) {
  std::optional<unsigned> lowest;
  // The v2 and v1 hierarchies are both read where both lines exist, and the lower quota wins.
  if (const auto path = unified_cgroup(proc_self_cgroup))
    keep_lowest(lowest, lowest_on_the_way_up(cgroup_root, *path, [](const auto& dir) {
                  const auto text = file_text(dir / "cpu.max");
                  return text ? cpus_of_cpu_max(*text) : std::nullopt;
                }));
  if (const auto path = cpu_controller_cgroup(proc_self_cgroup)) {
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::error_code ec;
      if (!std::filesystem::is_directory(cgroup_root / mount, ec)) continue;
      keep_lowest(lowest, lowest_on_the_way_up(cgroup_root / mount, *path, [](const auto& dir) {
                    const auto quota = file_text(dir / "cpu.cfs_quota_us");
                    const auto period = file_text(dir / "cpu.cfs_period_us");
                    return quota && period ? cpus_of_cfs_quota(*quota, *period) : std::nullopt;
                  }));
      // The names are alternatives for one controller, so the first directory found settles it,
      // even when it yields no quota.
      break;
    }
  }
  return lowest;
}

std::optional<unsigned> affinity_cpus() {
#if defined(__linux__)
  // The kernel refuses a set smaller than its own CPU mask (EINVAL): grow it.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int status = sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which may change errno.
    const int error = errno;
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    // Only EINVAL is worth a larger set; the sizes double from 1024 to 4194304 before giving up.
    if (error != EINVAL) return std::nullopt;
  }
#endif
  return std::nullopt;
}

unsigned available_cpus() {
  std::optional<unsigned> cpus = affinity_cpus();
  if (!cpus && std::thread::hardware_concurrency() > 0) cpus = std::thread::hardware_concurrency();
  // With a mask of 16 CPUs, a quota of 3 gives 3 and a quota of 32 leaves 16.
  if (const auto self = file_text("/proc/self/cgroup"))
    keep_lowest(cpus, quota_cpus("/sys/fs/cgroup", *self));
  return cpus ? std::max(1u, *cpus) : 1u;
}

}  // namespace exlatent::runtime::cpu_budget
