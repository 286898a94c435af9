// A fit's whole peak, computed before anything of it is allocated, and the
// thread count it runs on: the count asked for, refused if it does not fit,
// or the automatic count, lowered until it fits.
//
// What a fit takes besides the caller's arrays: one or two kept tables, the
// per-subject sums and results, and per worker its rows and scratch; every
// worker thread beyond the calling one also reserves a stack, which counts
// against the address-space limit only (it is mapped, not touched), and so
// does the arena glibc's allocator reserves for each thread that allocates
// (64 MiB of address space on 64-bit machines, reused by later threads once
// its own has ended). The part of each numerics is its own account, the
// contract's MemoryTerms (fit_memory, evaluation_memory).
#pragma once

#include <string>
#include <vector>

#include "api/checks.hpp"
#include "runtime/memory_limits.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::detail {

using runtime::MemoryLimit;  // the ceilings probed by the runtime

// What a fit or an evaluation takes, in bytes, beside the caller's arrays.
struct MemoryNeed {
  double row = 0.0;    // one subject's posterior row, K^J doubles: every fit holds rows
  double table = 0.0;  // one N x K^J table
  int tables = 0;      // tables held at once: the kept one, and with several starts the best one
  double per_subject = 0.0;  // per-subject sums and results, rows outside the workers, copies
  double lone_worker = 0.0;  // the rows and scratch of a single worker, on the calling thread
  double per_worker = 0.0;   // those of each of several workers
  double stack = 0.0;        // the stack of each of several worker threads
  double arena = 0.0;        // the allocator's arena of each new worker thread

  // The peak on `threads` workers as `limit` counts it. The engines start
  // threads - 1 threads beside the calling one; under the address-space
  // limit each takes a stack and an arena unless an ended thread left one.
  double bytes(unsigned threads, const MemoryLimit& limit) const;
  // The parts of that peak for a message: "2 x 805 MiB of worker rows, ...".
  std::string parts(unsigned threads, const MemoryLimit& limit) const;
};

// The address space the stack of one more thread reserves.
double worker_stack_bytes();

// The address space glibc's allocator reserves for the arena of one more
// thread that allocates (0 under other allocators).
double thread_arena_bytes();

// What ended threads left for new ones: the thread arenas beyond one per
// other live thread, and of those threads' stacks as many as glibc's stack
// cache (40 MiB) holds. An estimate from malloc_info and /proc/self/status;
// 0 and 0 where they cannot be read.
struct EndedThreads {
  unsigned free_arenas = 0;
  unsigned cached_stacks = 0;
};
EndedThreads ended_threads_now();

// current_memory_limits() with the address-space limit's ended threads.
std::vector<MemoryLimit> planning_limits();

// The needs of fit() and of posterior() (with_rows) or evaluate(). A fit of
// several starts holds every start's report and, while a later start runs,
// the best result so far beside the running one.
MemoryNeed fit_need(const ProblemSize& size, const FitOptions& o);
MemoryNeed evaluation_need(const ProblemSize& size, bool with_rows, bool keep_table,
                           Numerics numerics = Numerics::Exact);
// What a FitResult of that fit holds once fit() has returned (the table aside).
double fit_result_bytes(const ProblemSize& size, const FitOptions& o);

struct MemoryPlan {
  unsigned threads = 1;  // the worker threads to run on
  // Set when the automatic count was lowered to fit:
  // "3 worker threads instead of 6 to fit in the 2.0 GiB of this machine".
  std::string note;
};

// `requested` threads when it is not 0, else `automatic` lowered until the
// need fits under every limit. Throws ResourceError, naming the amount, the
// limit it was compared with and which limit that is, when a single row or
// the kept table alone does not fit, when the requested count does not fit,
// or when not even one worker does.
// `job` names it in the messages ("fit", "evaluation"); `table_advice` says
// how to do without a kept table.
MemoryPlan plan_memory(const ProblemSize& size, const MemoryNeed& need, const std::string& job,
                       const std::string& table_advice, unsigned requested, unsigned automatic,
                       const std::vector<MemoryLimit>& limits);

// One job of several that run one after the other on one thread count.
struct PlannedJob {
  MemoryNeed need;
  std::string job;           // "fit", "evaluation"
  std::string table_advice;  // as for plan_memory
};
// plan_memory for jobs that must all fit on the count returned: the count
// asked for is refused if any does not fit it, the automatic count comes
// down until every one fits.
MemoryPlan plan_jobs(const ProblemSize& size, const std::vector<PlannedJob>& jobs,
                     unsigned requested, unsigned automatic,
                     const std::vector<MemoryLimit>& limits);

// The plans of fit() and of posterior() / evaluate() under the limits of now
// and the automatic count of fit_threads.
MemoryPlan plan_fit_memory(const ProblemSize& size, const FitOptions& o);
MemoryPlan plan_evaluation_memory(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows);
// The need of posterior() / evaluate() with `o`.
MemoryNeed evaluation_memory_need(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows);

// Throws ResourceError if one posterior row of K^J doubles (K^J in floating
// point: it may be far beyond 64 bits) is more than a limit leaves.
void check_row_fits(std::size_t n_class, std::size_t n_dim, const std::vector<MemoryLimit>& limits);

// A size as the memory messages print it: "403 MiB", "3.1 GiB".
std::string amount(double bytes);

// The refusal of a job that ran out of memory while it ran (std::bad_alloc):
// "<doing> N subjects x P patterns" (x J dimensions where no pattern is
// enumerated), then `after`, as a ResourceError with its facts.
[[noreturn]] void throw_out_of_memory(const ProblemSize& size, const std::string& job, unsigned threads,
                                      const std::string& doing, const std::string& after = "");

}  // namespace exlatent::detail
