// The CPUs this process may run on: the CPUs of its affinity mask (taskset,
// a batch scheduler's binding) and the CPU quota of its control group (a
// container's --cpus, a systemd CPUQuota). hardware_concurrency counts every
// core of the machine and sees neither, so a fit sized from it oversubscribes.
//
// The parsers take file contents, and the quota reader a directory standing
// for /sys/fs/cgroup, so that they can be tried on any layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace exlatent::runtime::cpu_budget {

// A cgroup v2 cpu.max: "max PERIOD" (no quota) or "QUOTA PERIOD" in
// microseconds. A quota allows ceil(QUOTA / PERIOD) CPUs, at least 1.
// nullopt for no quota or contents that are not of either form.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);

// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us: a quota of -1 is none.
std::optional<unsigned> cpus_of_cfs_quota(std::string_view quota_us, std::string_view period_us);

// This process's cgroup from /proc/self/cgroup: the path of the v2 line
// ("0::PATH"), or for v1 the path of the line whose controllers include
// "cpu" ("N:cpu,cpuacct:PATH"). nullopt where there is no such line.
std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup);
std::optional<std::string> cpu_controller_cgroup(std::string_view proc_self_cgroup);

// The lowest CPU quota on the way from the process's own cgroup up to the
// root under `cgroup_root` (a parent's quota binds its children too): cpu.max
// of cgroup v2, else cpu.cfs_quota_us / cpu.cfs_period_us of the v1 cpu
// controller (mounted at cpu, cpu,cpuacct or cpuacct,cpu). nullopt for none.
std::optional<unsigned> quota_cpus(const std::filesystem::path& cgroup_root,
                                   std::string_view proc_self_cgroup);

// The CPUs of the calling thread's affinity mask; nullopt where it cannot be
// read.
std::optional<unsigned> affinity_cpus();

// The lowest of the affinity mask, the cgroup quota and, where neither can
// be read, hardware_concurrency; at least 1. Read afresh on every call (a
// few small files), so a changed mask or quota is seen by the next fit.
unsigned available_cpus();

}  // namespace exlatent::runtime::cpu_budget
