// The CPUs a process may use: cgroup quota files as the kernel writes them,
// /proc/self/cgroup of both cgroup versions, a cgroup tree laid out in a
// temporary directory, and the automatic thread count built on them.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "api/thread_count.hpp"
#include "runtime/cpu_budget.hpp"
#include "exlatent/exlatent.hpp"
#include "support/cgroup_tree.hpp"

namespace exlatent::testing {
namespace {

namespace fs = std::filesystem;
using runtime::cpu_budget::cpus_of_cfs_quota;
using runtime::cpu_budget::cpus_of_cpu_max;

TEST(CpuBudget, CpuMaxGivesTheQuotaRoundedUp) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},   // no quota
      {"max\n", std::nullopt},
      {"400000 100000\n", 4u},
      {"150000 100000\n", 2u},          // 1.5 CPUs: the second is partly usable
      {"50000 100000\n", 1u},           // half a CPU still runs one thread
      {"1 1000000", 1u},
      {"  200000 100000  \n", 2u},
      {"9223372036854775807 1\n", 4294967295u},  // no wrap to a small count
      {"", std::nullopt},
      {"100000", std::nullopt},         // a period is needed
      {"-1 100000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"1e5 100000\n", std::nullopt},
      {"100000 100000 7\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuBudget, CfsQuotaOfCgroupV1) {
  const struct {
    const char *quota, *period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"-1\n", "100000\n", std::nullopt},  // no quota
      {"300000\n", "100000\n", 3u},
      {"250000\n", "100000\n", 3u},
      {"100\n", "100000\n", 1u},
      {"300000\n", "", std::nullopt},
      {"x\n", "100000\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpus_of_cfs_quota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

TEST(CpuBudget, OwnCgroupFromProcSelfCgroup) {
  const std::string v2 = "0::/user.slice/user-1000.slice/session-3.scope\n";
  const std::string v1 =
      "12:pids:/user.slice\n"
      "4:cpuacct,cpu:/docker/abc\n"  // either order of the joint controllers
      "3:cpuset:/docker/abc\n"
      "1:name=systemd:/docker/abc\n";
  const std::string hybrid = "5:cpu,cpuacct:/batch/job7\n0::/batch/job7\n";
  EXPECT_EQ(runtime::cpu_budget::unified_cgroup(v2), "/user.slice/user-1000.slice/session-3.scope");
  EXPECT_EQ(runtime::cpu_budget::unified_cgroup(v1), std::nullopt);
  EXPECT_EQ(runtime::cpu_budget::unified_cgroup(hybrid), "/batch/job7");
  EXPECT_EQ(runtime::cpu_budget::cpu_controller_cgroup(v1), "/docker/abc");
  EXPECT_EQ(runtime::cpu_budget::cpu_controller_cgroup(hybrid), "/batch/job7");
  EXPECT_EQ(runtime::cpu_budget::cpu_controller_cgroup(v2), std::nullopt);
  // "cpuset" is not "cpu"; a line without a path names no cgroup.
  EXPECT_EQ(runtime::cpu_budget::cpu_controller_cgroup("3:cpuset:/a\n"), std::nullopt);
  EXPECT_EQ(runtime::cpu_budget::unified_cgroup("0::\n"), std::nullopt);
  EXPECT_EQ(runtime::cpu_budget::unified_cgroup(""), std::nullopt);
}

TEST_F(CgroupTree, V2TakesTheLowestQuotaOfTheCgroupAndItsAncestors) {
  const std::string self = "0::/batch.slice/job.scope\n";
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), std::nullopt);  // no files: no quota
  write("batch.slice/job.scope/cpu.max", "max 100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), std::nullopt);
  write("batch.slice/cpu.max", "300000 100000\n");  // the parent's quota binds the child
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), 3u);
  write("batch.slice/job.scope/cpu.max", "120000 100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), 2u);
}

TEST_F(CgroupTree, V2InAContainerThatSeesItsOwnCgroupAsTheRoot) {
  // /proc/self/cgroup names the host's path, which the container's mount
  // does not show; the quota sits at the mount's top.
  write("cpu.max", "200000 100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, "0::/system.slice/docker-1f2e.scope\n"), 2u);
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, "0::/\n"), 2u);
}

TEST_F(CgroupTree, V1CpuControllerUnderEitherMountName) {
  const std::string self = "4:cpu,cpuacct:/docker/abc\n";
  write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), std::nullopt);
  write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "450000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), 5u);
  fs::remove_all(root_ / "cpu,cpuacct");
  write("cpu/docker/cpu.cfs_quota_us", "100000\n");
  write("cpu/docker/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), 1u);
}

TEST_F(CgroupTree, HybridLayoutTakesTheLowerOfBothVersions) {
  const std::string self = "5:cpu,cpuacct:/job\n0::/job\n";
  write("job/cpu.max", "600000 100000\n");
  write("cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(runtime::cpu_budget::quota_cpus(root_, self), 2u);
}

TEST(CpuBudget, AvailableCpusFollowTheAffinityMask) {
  const unsigned before = available_cpus();
  EXPECT_GE(before, 1u);
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) {
    EXPECT_LE(before, hardware);
  }
  // Bound to one CPU (the mask is the calling thread's), one CPU is
  // available; the old mask back, the old count.
  cpu_set_t old_mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof old_mask, &old_mask), 0);
  int first = 0;
  while (!CPU_ISSET(first, &old_mask)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned bound = available_cpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof old_mask, &old_mask), 0);
  EXPECT_EQ(bound, 1u);
  EXPECT_EQ(available_cpus(), before);
}

TEST(AutomaticThreads, OnePerCpuCappedBySubjectsAndTheTableSum) {
  const auto size = [](std::size_t n_subj) {
    detail::ProblemSize size;
    size.n_subj = n_subj;
    size.n_class = 3;
    size.n_dim = 6;
    size.n_pattern = 729;
    size.constrained = true;
    return size;
  };
  const struct {
    Numerics numerics;
    std::size_t n_subj;
    unsigned cpus, threads;
  } cases[] = {
      {Numerics::Exact, 20000, 1, 1},   {Numerics::Exact, 20000, 2, 2},
      {Numerics::Exact, 20000, 3, 3},   {Numerics::Exact, 20000, 4, 4},
      {Numerics::Exact, 20000, 8, 8},   {Numerics::Exact, 20000, 9, 8},
      {Numerics::Exact, 20000, 64, 8},  // the table sum's chain bounds an iteration
      {Numerics::Exact, 200, 16, 3},    {Numerics::Exact, 64, 16, 1},
      {Numerics::Exact, 1, 16, 1},      {Numerics::Exact, 100000, 0, 1},
      // No serial sum: one thread per CPU, up to one per block of 128 subjects.
      {Numerics::Factorised, 100000, 15, 15}, {Numerics::Factorised, 100000, 64, 64},
      {Numerics::Factorised, 1000, 15, 8},    {Numerics::Factorised, 129, 15, 2},
      {Numerics::Factorised, 1, 15, 1},       {Numerics::Factorised, 100000, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::automatic_threads(size(c.n_subj), c.cpus, c.numerics), c.threads)
        << "N = " << c.n_subj << ", " << c.cpus << " CPUs";
  // An explicit count is used as given, even above the CPUs available.
  EXPECT_EQ(detail::fit_threads(37, size(10)), 37u);
  EXPECT_EQ(detail::fit_threads(0, size(20000)),
            detail::automatic_threads(size(20000), available_cpus()));
}

}  // namespace
}  // namespace exlatent::testing
