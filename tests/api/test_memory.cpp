// The memory a fit may take and its plan: a single posterior row must fit
// even when the table is streamed, whatever the size of K^J; the limits from
// cgroup files laid out in a temporary directory and from made-up sources;
// the whole peak of a fit against them, the automatic thread count lowered
// to fit and a given count refused; and fit() itself under a low
// address-space limit, in a child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/memory_limits.hpp"
#include "api/memory_plan.hpp"
#include "api/fixture.hpp"
#include "exlatent/exlatent.hpp"
#include "support/cgroup_tree.hpp"
#include "support/address_space.hpp"

namespace exlatent::testing {
namespace {

struct RowCase {
  const char* name;
  std::size_t K, J;
  const char* message;  // nullptr: the row fits
};

class RowMemory : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowMemory, IsRefusedOnlyBeyondTheMachine) {
  const RowCase& c = GetParam();
  if (c.message == nullptr) {
    EXPECT_NO_THROW(check_row_memory(c.K, c.J));
    return;
  }
  try {
    check_row_memory(c.K, c.J);
    FAIL() << "no ResourceError";
  } catch (const ResourceError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    // The row is what does not fit, and factorised numerics hold none.
    EXPECT_EQ(e.facts().part, "posterior row");
    EXPECT_EQ(e.facts().field, "numerics");
    ASSERT_TRUE(e.facts().needed && e.facts().available);
    EXPECT_GT(*e.facts().needed, *e.facts().available);
  }
}

const RowCase kRows[] = {
    {"small", 3, 4, nullptr},
    // 3^30 doubles are 8 PB; 10^20 patterns and 3^5000 overflow 64 bits.
    {"beyond_the_machine", 3, 30,
     "K^J = 3^30 patterns need 1534008 GiB for a single subject's posterior row"},
    {"beyond_64_bits", 100000, 4, "K^J = 100000^4 patterns need 7.45e+11 GiB"},
    {"beyond_a_double", 3, 5000, "K^J = 3^5000 patterns need more than 1e299 GiB"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RowMemory, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A streamed fit holds rows too: fit() refuses it up front rather than
// failing to allocate.
TEST(RowMemory, AStreamedFitIsRefusedUpFront) {
  const std::size_t J = 30, N = 2;
  Params start;
  start.pi_diag = {0.3, 0.3, 0.3};
  start.delta = 1e-16;
  start.mu.assign(J * 3, 0.0);
  start.sigma2.assign(J * 3, 1.0);
  const std::vector<double> values(N * J, 0.5);
  FitOptions o = exact_fit();
  o.keep_posterior = false;
  EXPECT_THROW(fit({values, N, J}, start, o), ResourceError);
  EXPECT_THROW(posterior({values, N, J}, start, exact_evaluation()), ResourceError);
}

namespace fs = std::filesystem;
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

TEST(MemoryLimit, LimitFilesAsTheKernelWritesThem) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> v2, v1;
  } cases[] = {
      {"max\n", std::nullopt, std::nullopt},
      {"2147483648\n", 2147483648u, 2147483648u},
      {"  4096 \n", 4096u, 4096u},
      {"0\n", 0u, 0u},                                        // a limit of nothing is a limit
      {"9223372036854771712\n", std::nullopt, std::nullopt},  // v1's "no limit"
      {"", std::nullopt, std::nullopt},
      {"-1\n", std::nullopt, std::nullopt},
      {"2G\n", std::nullopt, std::nullopt},
      {"1 2\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::bytes_of_memory_max(c.text), c.v2) << '"' << c.text << '"';
    EXPECT_EQ(runtime::bytes_of_limit_in_bytes(c.text), c.v1) << '"' << c.text << '"';
  }
}

// The memory limits of a cgroup tree, as the messages name them.
class MemoryCgroupTree : public CgroupTree {
 protected:
  // "memory.max of cgroup /a = 123" or "none".
  std::string limit(const std::string& self) const {
    const auto l = runtime::cgroup_memory_limit(root_, self);
    return l ? l->file + " of cgroup " + l->cgroup + " = " + std::to_string(l->bytes) : "none";
  }
};

TEST_F(MemoryCgroupTree, V2TakesTheLowestLimitOfTheCgroupAndItsAncestors) {
  const std::string self = "0::/batch.slice/job.scope\n";
  EXPECT_EQ(limit(self), "none");  // no files: no limit
  write("batch.slice/job.scope/memory.max", "max\n");
  EXPECT_EQ(limit(self), "none");
  write("batch.slice/memory.max", "3000000000\n");  // the parent's limit binds the child
  EXPECT_EQ(limit(self), "memory.max of cgroup /batch.slice = 3000000000");
  write("batch.slice/job.scope/memory.max", "2000000000\n");
  EXPECT_EQ(limit(self), "memory.max of cgroup /batch.slice/job.scope = 2000000000");
  // A container sees its own cgroup at the mount's top.
  write("memory.max", "1000000000\n");
  EXPECT_EQ(limit("0::/system.slice/docker-1f2e.scope\n"), "memory.max of cgroup / = 1000000000");
}

TEST_F(MemoryCgroupTree, V1MemoryControllerAndTheLowerOfBothVersions) {
  const std::string v1 = "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n";
  write("memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(limit(v1), "none");
  write("memory/docker/memory.limit_in_bytes", "536870912\n");
  EXPECT_EQ(limit(v1), "memory.limit_in_bytes of cgroup /docker = 536870912");
  // Another controller's line names no memory limit.
  EXPECT_EQ(limit("3:cpu,cpuacct:/docker/abc\n"), "none");
  const std::string hybrid = "4:memory:/docker/abc\n0::/docker/abc\n";
  write("docker/abc/memory.max", "268435456\n");
  EXPECT_EQ(limit(hybrid), "memory.max of cgroup /docker/abc = 268435456");
}

TEST(MemoryLimit, EachLimitLessWhatTheProcessHolds) {
  runtime::MemorySources s;
  EXPECT_TRUE(runtime::memory_limits(s).empty());  // nothing known: nothing to compare with
  s.physical = 16ull << 30;
  s.cgroup = runtime::CgroupMemoryLimit{4ull << 30, "memory.max", "/batch/job7"};
  s.address_space = 3ull << 30;
  s.mapped = 1ull << 30;      // against RLIMIT_AS, which counts address space
  s.resident = 512ull << 20;  // against memory that is touched
  const auto limits = runtime::memory_limits(s);
  ASSERT_EQ(limits.size(), 3u);
  EXPECT_EQ(limits[0].room, 16 * kGiB - 512 * kMiB);
  EXPECT_EQ(limits[0].name, "of this machine");
  EXPECT_EQ(limits[1].room, 4 * kGiB - 512 * kMiB);
  EXPECT_EQ(limits[1].name, "of memory.max of cgroup /batch/job7");
  EXPECT_EQ(limits[2].room, 2 * kGiB);
  EXPECT_EQ(limits[2].name, "left under the address-space limit (RLIMIT_AS)");
  s.mapped = 4ull << 30;  // beyond the limit already: no room at all
  EXPECT_EQ(runtime::memory_limits(s)[2].room, 0.0);
  // This process: at least the machine's memory is known on Linux.
  EXPECT_FALSE(runtime::current_memory_limits().empty());
}

detail::ProblemSize problem(std::size_t K, std::size_t J, std::size_t N) {
  detail::ProblemSize size;
  size.n_subj = N;
  size.n_class = K;
  size.n_dim = J;
  size.n_pattern = pattern_count(K, J);
  size.constrained = true;
  return size;
}

std::vector<runtime::MemoryLimit> limits_of(std::optional<double> physical,
                                           std::optional<double> cgroup,
                                           std::optional<double> address_space) {
  runtime::MemorySources s;
  if (physical) s.physical = static_cast<std::uint64_t>(*physical);
  if (cgroup)
    s.cgroup = runtime::CgroupMemoryLimit{static_cast<std::uint64_t>(*cgroup), "memory.max", "/job"};
  if (address_space) s.address_space = static_cast<std::uint64_t>(*address_space);
  return runtime::memory_limits(s);
}

// The peaks of a streamed fit of K = 2, J = 22, N = 200: a worker holds four
// rows of 4 lanes x 2^22 doubles beside the ordered consumer, and the
// reduction scratch, so each worker costs some 0.8 GB; one alone 0.4 GB.
TEST(MemoryPlan, TheStreamedFitOfTwoToTheTwentyTwoPatterns) {
  FitOptions o = exact_fit();
  o.keep_posterior = false;
  const detail::MemoryNeed need = detail::fit_need(problem(2, 22, 200), o);
  const runtime::MemoryLimit physical = limits_of(64 * kGiB, {}, {})[0];
  const struct {
    unsigned threads;
    double low, high;  // GB
  } peaks[] = {{1, 0.40, 0.45}, {4, 3.2, 3.3}, {8, 6.4, 6.5}};
  for (const auto& p : peaks) {
    EXPECT_GE(need.bytes(p.threads, physical), p.low * 1e9) << p.threads << " threads";
    EXPECT_LE(need.bytes(p.threads, physical), p.high * 1e9) << p.threads << " threads";
  }
  // Only the address-space limit counts the stacks and allocator arenas of
  // the three threads that four workers start beside the calling one.
  const runtime::MemoryLimit as = limits_of({}, {}, 64 * kGiB)[0];
  EXPECT_EQ(need.bytes(4, as) - need.bytes(4, physical), 3 * need.stack + 3 * need.arena);
  EXPECT_EQ(need.bytes(1, as), need.bytes(1, physical));
}

// Under the address-space limit a started thread takes a stack and, under
// glibc, an arena of 64 MiB, unless threads that have ended left theirs.
TEST(MemoryPlan, StartedThreadsTakeStacksAndArenasOnlyWhereNoneWereLeft) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the arenas counted are glibc's";
#else
  FitOptions o;
  o.keep_posterior = false;
  const detail::MemoryNeed need = detail::fit_need(problem(2, 4, 1000), o);
  EXPECT_EQ(need.arena, 64.0 * kMiB);
  const runtime::MemoryLimit physical = limits_of(64 * kGiB, {}, {})[0];
  const struct {
    unsigned threads, free_arenas, cached_stacks;
    double stacks, arenas;  // the new ones counted
  } cases[] = {{1, 0, 0, 0, 0}, {2, 0, 0, 1, 1}, {8, 0, 0, 7, 7}, {8, 7, 4, 3, 0},
               {8, 3, 3, 4, 4}, {8, 20, 20, 0, 0}};
  for (const auto& c : cases) {
    runtime::MemoryLimit as = limits_of({}, {}, 64 * kGiB)[0];
    as.free_arenas = c.free_arenas;
    as.cached_stacks = c.cached_stacks;
    EXPECT_EQ(need.bytes(c.threads, as) - need.bytes(c.threads, physical),
              c.stacks * need.stack + c.arenas * need.arena)
        << c.threads << " threads, " << c.free_arenas << " free arenas";
  }
  runtime::MemoryLimit as = limits_of({}, {}, 64 * kGiB)[0];
  EXPECT_NE(need.parts(8, as).find("7 x 64 MiB of allocator arenas"), std::string::npos)
      << need.parts(8, as);
#endif
}

// Several starts hold each start's parameters and the best result beside
// the running one: at K = 16, J = 1000 each start's parameters are 250 KB.
TEST(MemoryPlan, SeveralStartsAreCounted) {
  FitOptions o;
  o.numerics = Numerics::Factorised;
  detail::ProblemSize size = problem(2, 4, 1000);
  size.n_class = 16;
  size.n_dim = 1000;
  size.n_pattern = 0;
  const double one = detail::fit_need(size, o).per_subject;
  o.starts = 20;
  const double twenty = detail::fit_need(size, o).per_subject;
  EXPECT_GE(twenty - one, 19 * 2 * 16 * 1000 * 8.0);
  // The best result's summaries: N x (2 + K) doubles and N x J classes.
  EXPECT_GE(twenty - one - 20 * 2 * 16 * 1000 * 8.0, 1000 * (18 * 8.0 + 1000 * 2.0) * 0.99);
}

// Jobs planned together, as a fit followed by an evaluation of its result:
// one count on which both fit; a given count refused naming the job that
// does not fit it.
TEST(MemoryPlan, JobsPlannedTogetherShareTheCountThatFitsBoth) {
  FitOptions o;
  o.keep_posterior = false;
  const detail::ProblemSize size = problem(2, 22, 200);
  const detail::MemoryNeed fit = detail::fit_need(size, o);
  detail::MemoryNeed after = detail::evaluation_need(size, true, false);
  after.per_subject += 3.0 * kGiB;  // what the fit's result holds, say
  const auto limits = limits_of(64 * kGiB, 6 * kGiB, {});
  const std::vector<detail::PlannedJob> jobs = {{fit, "fit", ""}, {after, "evaluation", ""}};
  EXPECT_EQ(detail::plan_memory(size, fit, "fit", "", 0, 6, limits).threads, 6u);
  const detail::MemoryPlan both = detail::plan_jobs(size, jobs, 0, 6, limits);
  EXPECT_EQ(both.threads, 3u);
  EXPECT_EQ(both.note, "3 worker threads instead of 6 to fit in the 6 GiB of memory.max of cgroup /job");
  try {
    detail::plan_jobs(size, jobs, 5, 6, limits);
    FAIL() << "no ResourceError";
  } catch (const ResourceError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start 5 worker threads for the evaluation"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("; 3 would fit"), std::string::npos) << e.what();
    const ResourceShortfall& f = e.facts();
    EXPECT_EQ(f.resource, Resource::Memory);
    EXPECT_EQ(f.job, "evaluation");
    EXPECT_EQ(f.field, "threads");
    EXPECT_EQ(f.threads, 5u);
    EXPECT_EQ(f.threads_that_fit, 3u);
    EXPECT_EQ(f.limit, "of memory.max of cgroup /job");
    ASSERT_TRUE(f.needed && f.available);
    EXPECT_GT(*f.needed, *f.available);
    EXPECT_EQ(*f.available, 6 * kGiB);
  }
}

struct PlanCase {
  const char* name;
  std::size_t K, J, N;
  bool keep;
  int starts;
  unsigned requested, automatic;
  std::vector<runtime::MemoryLimit> limits;
  unsigned threads;      // when planned
  const char* expected;  // the note, or with threads == 0 the refusal's parts, '|' between them
};

std::vector<std::string> pieces(const char* text) {
  std::vector<std::string> out;
  std::string s = text;
  for (std::size_t at; (at = s.find('|')) != std::string::npos; s.erase(0, at + 1))
    out.push_back(s.substr(0, at));
  out.push_back(s);
  return out;
}

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, FitOrAreRefusedNamingAmountAndLimit) {
  const PlanCase& c = GetParam();
  FitOptions o = exact_fit();
  o.keep_posterior = c.keep;
  o.starts = c.starts;
  const detail::ProblemSize size = problem(c.K, c.J, c.N);
  const auto plan = [&] {
    return detail::plan_memory(size, detail::fit_need(size, o), "fit",
                               "set keep_posterior = false to stream it", c.requested, c.automatic,
                               c.limits);
  };
  if (c.threads == 0) {
    try {
      plan();
      FAIL() << "no ResourceError";
    } catch (const ResourceError& e) {
      for (const std::string& piece : pieces(c.expected))
        EXPECT_NE(std::string(e.what()).find(piece), std::string::npos)
            << piece << " in " << e.what();
    }
    return;
  }
  const detail::MemoryPlan p = plan();
  EXPECT_EQ(p.threads, c.threads);
  EXPECT_EQ(p.note, c.expected);
}

const PlanCase kPlans[] = {
    {"fits_as_asked", 2, 22, 200, false, 1, 4, 6, limits_of(64 * kGiB, {}, {}), 4, ""},
    {"automatic_fits", 2, 22, 200, false, 1, 0, 6, limits_of(64 * kGiB, {}, {}), 6, ""},
    {"no_limit_known", 2, 22, 200, false, 1, 0, 6, {}, 6, ""},
    // 2 GiB of memory.max holds two workers of 0.8 GB, not three.
    {"automatic_lowered", 2, 22, 200, false, 1, 0, 6, limits_of(64 * kGiB, 2 * kGiB, {}), 2,
     "2 worker threads instead of 6 to fit in the 2 GiB of memory.max of cgroup /job"},
    {"automatic_lowered_to_one", 2, 22, 200, false, 1, 0, 6, limits_of(1 * kGiB, {}, {}), 1,
     "1 worker thread instead of 6 to fit in the 1 GiB of this machine"},
    {"given_count_refused", 2, 22, 200, false, 1, 4, 6, limits_of(64 * kGiB, 2 * kGiB, {}), 0,
     "cannot start 4 worker threads for the fit: it needs 3 GiB on 4 worker threads (4 x 768 MiB "
     "of "
     "worker rows|more than the 2 GiB of memory.max of cgroup /job; 2 would fit"},
    {"not_even_one_thread", 2, 22, 200, false, 1, 0, 6, limits_of(256 * kMiB, {}, {}), 0,
     "the fit of K^J = 2^22 patterns x 200 subjects needs 416 MiB on 1 worker thread (384 MiB of "
     "worker rows|more than the 256 MiB of this machine; more threads need more"},
    // The stacks and allocator arenas of the threads started, in the address
    // space only: three of 72 MiB fit in 250 MiB, four do not.
    {"stacks_under_rlimit_as", 2, 4, 1000, false, 1, 12, 6, limits_of(64 * kGiB, {}, 250 * kMiB), 0,
     "cannot start 12 worker threads|11 x 8 MiB of thread stacks|11 x 64 MiB of allocator "
     "arenas|left under the address-space limit (RLIMIT_AS)|4 would fit"},
    // 20 x 18 with K = 3: one row is 3.1 GB, a lone worker's rows and
    // scratch 27 GB; refused before anything is taken, on any thread count.
    {"k3_j18_automatic", 3, 18, 20, false, 1, 0, 6, limits_of(24 * kGiB, {}, {}), 0,
     "the fit of K^J = 3^18 patterns x 20 subjects needs 28 GiB on 1 worker thread (25 GiB of "
     "worker rows|more than the 24 "
     "GiB of this machine"},
    {"k3_j18_one_row_too_many", 3, 18, 20, false, 1, 1, 6, limits_of(2 * kGiB, {}, {}), 0,
     "K^J = 3^18 patterns need 2.9 GiB for a single subject's posterior row, more than the 2 GiB "
     "of "
     "this machine"},
    {"kept_table_alone", 2, 22, 200, true, 1, 1, 6, limits_of(4 * kGiB, {}, {}), 0,
     "K^J = 2^22 patterns x 200 subjects need 6.2 GiB for the posterior table, more than the 4 GiB "
     "of this machine; set keep_posterior = false to stream it"},
    // Several starts keep the best table beside the running one.
    {"two_tables_of_several_starts", 2, 20, 500, true, 2, 1, 6, limits_of(6 * kGiB, {}, {}), 0,
     "2 x 3.9 GiB for kept tables"},
    {"one_table_of_one_start", 2, 20, 500, true, 1, 1, 6, limits_of(6 * kGiB, {}, {}), 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Plans, ::testing::ValuesIn(kPlans),
                         [](const auto& info) { return std::string(info.param.name); });

// The public plan is the fit's: the same threads for the same options, and
// the absurd refused before anything of that size is taken.
TEST(MemoryPlan, ThePublicPlanIsTheFitsOwn) {
  FitOptions o = exact_fit();
  o.threads = 3;
  const ThreadPlan plan = plan_fit(500, 4, 2, o);
  EXPECT_EQ(plan.threads, 3u);
  EXPECT_EQ(plan.note, "");
  const Simulation sim = simulate(500, true_model(2, 4), 1);
  o.max_iter = 2;
  const FitResult r = fit(sim.observations(), true_model(2, 4), o);
  EXPECT_EQ(r.threads, 3u);
  EXPECT_EQ(r.threads_note, "");
  EXPECT_THROW(plan_fit(4, 30, 3, exact_fit()), ResourceError);
  EXPECT_THROW(plan_fit(4, 5000, 3, exact_fit()), ResourceError);
  EXPECT_THROW(plan_fit(0, 4, 2, exact_fit()), InvalidInput);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EXLATENT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EXLATENT_TEST_SANITIZED 1
#endif

// fit() and posterior() under RLIMIT_AS = what the child maps + 72 MiB, for
// K = 2, J = 18 (rows of 8 MiB a lane set): one worker (24 MiB) fits, a
// given three (3 x 56 MiB with their stacks) are refused before anything is
// taken, and the automatic count comes down to what fits, saying so. Child
// exit codes: 0 as expected, 20 + n where step n went otherwise.
TEST(MemoryPlan, FitsUnderALowAddressSpaceLimit) {
#if defined(EXLATENT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's shadow memory does not live under an address-space limit";
#else
  if (available_cpus() < 3) GTEST_SKIP() << "the automatic count is 1 already";
  const std::size_t K = 2, J = 18, N = 128;
  const Simulation sim = simulate(N, true_model(K, J), 5);
  const Params start = true_model(K, J);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!exlatent_test::limit_address_space_beyond_mapped(std::uint64_t{72} << 20)) ::_exit(10);
    FitOptions o = exact_fit();
    o.keep_posterior = false;
    o.max_iter = 1;
    o.threads = 3;
    try {
      fit(sim.observations(), start, o);
      ::_exit(21);
    } catch (const ResourceError& e) {
      const std::string what = e.what();
      if (what.find("cannot start 3 worker threads for the fit") == std::string::npos ||
          what.find("left under the address-space limit (RLIMIT_AS)") == std::string::npos)
        ::_exit(22);
    }
    try {
      EvaluationOptions eo = exact_evaluation();
      eo.threads = 3;
      posterior(sim.observations(), start, eo);
      ::_exit(23);
    } catch (const ResourceError& e) {
      if (std::string(e.what()).find("for the evaluation") == std::string::npos) ::_exit(24);
    }
    o.threads = 0;
    const FitResult r = fit(sim.observations(), start, o);
    if (r.threads != 1 || r.iterations != 1) ::_exit(25);
    if (r.threads_note.rfind("1 worker thread instead of ", 0) != 0 ||
        r.threads_note.find("left under the address-space limit (RLIMIT_AS)") == std::string::npos)
      ::_exit(26);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}


// A factorised fit and then its per-dimension posteriors under RLIMIT_AS =
// what the child maps + 800 MiB: each thread a fit starts takes a stack
// and, once it allocates, an allocator arena (64 MiB of address space under
// glibc) that outlives it, so that an evaluation after a fit on all the
// CPUs' threads finds much less room than before. The automatic count comes
// down to what fits with the arenas; the evaluation then runs on the fit's
// count; and a fit and evaluation planned together run on the count of that
// plan. Child exit codes: 0 as expected, 30 + n where step n went otherwise.
TEST(MemoryPlan, AFitAndItsEvaluationRunWhereTheArenasLeaveRoom) {
#if defined(EXLATENT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's shadow memory does not live under an address-space limit";
#else
  if (available_cpus() < 4) GTEST_SKIP() << "the automatic count needs 4 CPUs to exceed what fits";
  const std::size_t K = 3, J = 1000, N = 2000;
  Params start;
  start.pi_diag = {0.03, 0.9, 0.03};
  start.nondiagonal_mass = 0.04;
  start.delta = delta_of_mass(0.04, K, J);
  for (std::size_t j = 0; j < J; ++j) {
    start.mu.insert(start.mu.end(), {-3.0, 0.0, 3.0});
    start.sigma2.insert(start.sigma2.end(), {1.0, 1.0, 1.0});
  }
  const Simulation sim = simulate(N, start, 7);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!exlatent_test::limit_address_space_beyond_mapped(std::uint64_t{800} << 20)) ::_exit(10);
    FitOptions o;
    o.numerics = Numerics::Factorised;
    o.keep_posterior = false;
    o.max_iter = 3;
    EvaluationOptions eo;
    eo.numerics = Numerics::Factorised;
    std::size_t seen = 0;
    eo.dimension_posteriors = [&](std::size_t, std::size_t count, std::span<const double>) { seen += count; };
    try {
      const FitResult alone = fit(sim.observations(), start, o);
      if (alone.iterations != 3) ::_exit(31);
      eo.threads = alone.threads;
      posterior(sim.observations(), alone.params, eo);
      if (seen != N) ::_exit(35);
      seen = 0;
      const ThreadPlan plan = plan_fit_then_posterior(N, J, K, o, eo);
      if (plan.threads < 1) ::_exit(32);
      o.threads = plan.threads;
      const FitResult r = fit(sim.observations(), start, o);
      eo.threads = plan.threads;
      posterior(sim.observations(), r.params, eo);
      if (seen != N) ::_exit(33);
    } catch (const ResourceError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(34);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace exlatent::testing
