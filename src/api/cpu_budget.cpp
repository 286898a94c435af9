/*
 * Works out how many CPUs this process may use: the smaller of its affinity count and the lowest
 * CPU quota set on its control groups or their ancestors. available_cpus joins the two, taking the
 * hardware's count where no affinity is known. The quota search finds the group paths in the text
 * of /proc/self/cgroup, then reads the quota files from each group's directory up to the mount. A
 * file that is absent or malformed yields nullopt, meaning no limit known from there, and the
 * search goes on.
 */
#include "api/cpu_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>

#include <cerrno>
#endif

namespace exlatent::cpu_budget {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number and nothing else.
std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed, so "12k" and "100 000" are refused, as is a number beyond 64
  // bits. A minus sign is accepted: a quota of -1, which means no limit, parses here and is turned
  // away by cpus_of_quota.
  if (error != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// ceil(quota / period) CPUs, at least 1; nullopt unless both are positive.
std::optional<unsigned> cpus_of_quota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up without adding to quota first, which could overflow. A quota of 150000 in a period
  // of 100000 gives 1 + 1 = 2 CPUs, and 50000 gives 1.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(
      std::min<std::int64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Every file read here is a few short lines; the rest of a longer one is
  // not looked at.
  std::string text(1 << 16, '\0');
  // Files under /proc and /sys do not report their length beforehand, so a full buffer is
  // requested and then cut to what arrived. A short read sets the stream's fail state, which is
  // expected and not tested.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The "ID:CONTROLLERS:PATH" lines of /proc/self/cgroup, one at a time.
template <class Fn>
void for_each_cgroup_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Only the first two colons divide the line, so a path may hold colons of its own:
    // "4:cpu,cpuacct:/a:b" gives "cpu,cpuacct" and "/a:b". Lines with fewer are skipped, and fn
    // ends the walk by returning true.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (fn(line.substr(first + 1, second - first - 1), trimmed(line.substr(second + 1)))) return;
  }
}

// Compares whole names between commas, so "cpuset" and "cpuacct" do not pass for "cpu".
bool lists_cpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

void keep_lowest(std::optional<unsigned>& lowest, std::optional<unsigned> cpus) {
  if (cpus && (!lowest || *cpus < *lowest)) lowest = cpus;
}

// quota(dir) for the cgroup `path` under `mount` and each of its ancestors up
// to the mount itself (a container sees its own cgroup there, while
// /proc/self/cgroup may name it by a path of the host's).
template <class Quota>
std::optional<unsigned> lowest_on_the_way_up(const std::filesystem::path& mount,
                                             const std::string& path, Quota quota) {
  std::optional<unsigned> lowest;
  // The leading slash has to go, since joining an absolute path to the mount would discard the
  // mount. "/a/b" asks mount/a/b, mount/a and then the mount itself, where p is empty and the loop
  // ends. Ancestors count because their quotas also bind the groups below them.
  std::filesystem::path p = std::filesystem::path(path).relative_path();
  for (;;) {
    keep_lowest(lowest, quota(mount / p));
    if (p.empty()) break;
    p = p.parent_path();
  }
  return lowest;
}

}  // namespace

// Takes the text of cpu.max, a quota and a period: "200000 100000" gives 2, while "max 100000"
// sets no limit and gives nullopt.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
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
  std::optional<std::string> found;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view controllers, std::string_view path) {
    // The unified hierarchy's line has an empty controller list, as in "0::/user.slice".
    if (!controllers.empty() || path.empty()) return false;
    found = std::string(path);
    return true;
  });
  return found;
}

std::optional<std::string> cpu_controller_cgroup(std::string_view proc_self_cgroup) {
  std::optional<std::string> found;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view controllers, std::string_view path) {
    if (!lists_cpu(controllers) || path.empty()) return false;
    found = std::string(path);
    return true;
  });
  return found;
}

std::optional<unsigned> quota_cpus(const std::filesystem::path& cgroup_root,
                                   std::string_view proc_self_cgroup) {
  std::optional<unsigned> lowest;
  // Both hierarchies are searched, because a machine may mount them side by side; the lower quota
  // wins.
  if (const auto path = unified_cgroup(proc_self_cgroup))
    keep_lowest(lowest, lowest_on_the_way_up(cgroup_root, *path, [](const auto& dir) {
                  const auto text = file_text(dir / "cpu.max");
                  return text ? cpus_of_cpu_max(*text) : std::nullopt;
                }));
  if (const auto path = cpu_controller_cgroup(proc_self_cgroup)) {
    // These are alternative names for the mount of one controller, so the search stops at the
    // first that exists. The error_code overload keeps an unreadable directory from throwing.
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::error_code ec;
      if (!std::filesystem::is_directory(cgroup_root / mount, ec)) continue;
      keep_lowest(lowest, lowest_on_the_way_up(cgroup_root / mount, *path, [](const auto& dir) {
                    const auto quota = file_text(dir / "cpu.cfs_quota_us");
                    const auto period = file_text(dir / "cpu.cfs_period_us");
                    return quota && period ? cpus_of_cfs_quota(*quota, *period) : std::nullopt;
                  }));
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
    // Saved at once, because freeing the set may change errno; the CPUs are likewise counted
    // before the set is freed.
    const int error = errno;
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
#endif
  return std::nullopt;
}

unsigned available_cpus() {
  std::optional<unsigned> cpus = affinity_cpus();
  // hardware_concurrency returns 0 where the count is unknown, which must not be taken for a
  // limit.
  if (!cpus && std::thread::hardware_concurrency() > 0) cpus = std::thread::hardware_concurrency();
  if (const auto self = file_text("/proc/self/cgroup"))
    keep_lowest(cpus, quota_cpus("/sys/fs/cgroup", *self));
  return cpus ? std::max(1u, *cpus) : 1u;
}

}  // namespace exlatent::cpu_budget
