// A fit's whole peak, computed before anything of it is allocated, and the
// thread count it runs on: the count asked for, refused if it does not fit,
// or the automatic count, lowered until it fits.
//
// What a fit takes besides the caller's arrays: one or two kept tables, the
// per-subject sums and results, and per worker its rows and scratch; every
// worker thread beyond the calling one also reserves a stack, which counts
// against the address-space limit only (it is mapped, not touched). The
// engine-specific part is MemoryNeed::per_subject and ::per_worker.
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

  // The peak on `threads` workers as `limit` counts it.
  double bytes(unsigned threads, const MemoryLimit& limit) const;
  // The parts of that peak for a message: "2 x 805 MiB of worker rows, ...".
  std::string parts(unsigned threads, const MemoryLimit& limit) const;
};

// The exact engine's buffers: per worker its ring of rows (one row of
// kLanes x K^J doubles on a single worker, four beside the ordered consumer
// on several) and its block's reduction scratch; per fit the per-subject
// likelihoods and sums of the steps. Both parts are the engine's own
// (exact::worker_bytes, exact::fixed_bytes).
double exact_engine_worker_bytes(const steps::Shape& shape, unsigned threads);
double exact_engine_evaluation_bytes(const steps::Shape& shape);

// The address space the stack of one more thread reserves.
double worker_stack_bytes();

// The needs of fit() and of posterior() (with_rows) or evaluate().
MemoryNeed fit_need(const ProblemSize& size, const FitOptions& o);
MemoryNeed evaluation_need(const ProblemSize& size, bool with_rows, bool keep_table);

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

// The plans of fit() and of posterior() / evaluate() under the limits of now
// and the automatic count of fit_threads.
MemoryPlan plan_fit_memory(const ProblemSize& size, const FitOptions& o);
MemoryPlan plan_evaluation_memory(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows);

// Throws ResourceError if one posterior row of K^J doubles (K^J in floating
// point: it may be far beyond 64 bits) is more than a limit leaves.
void check_row_fits(std::size_t n_class, std::size_t n_dim, const std::vector<MemoryLimit>& limits);

// A size as the memory messages print it: "403 MiB", "3.1 GiB".
std::string amount(double bytes);

}  // namespace exlatent::detail
