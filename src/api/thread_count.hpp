// How many worker threads a fit runs on: the count asked for, or with
// FitOptions::threads == 0 the CPUs this process may use, lowered where more
// threads cannot make the fit faster.
#pragma once

#include <cstddef>

#include "api/checks.hpp"

namespace exlatent::detail {

inline constexpr unsigned kWorkerCap = 6;
inline constexpr std::size_t kSubjectsPerWorker = 64;

// The automatic count on `cpus` CPUs:
//   - beside more than one worker the calling thread takes every row in
//     subject order for the table sum T; it needs a CPU of its own, so c CPUs
//     give c - 1 workers, and 2 CPUs give one thread (which adds T itself,
//     with no hand-over at all);
//   - at most kWorkerCap workers: one thread spends about a sixth of an
//     iteration on T (BM_TableSum against BM_Fit in bench/), a chain of
//     dependent additions no worker can share, so six workers already make
//     the rest of an iteration as short as T; every further worker only adds
//     hand-overs, and on a shared machine a worker more to lose its core;
//   - at least kSubjectsPerWorker subjects per worker, so that a worker's
//     share of a pass outweighs waking it.
// Short rows need no rule of their own: at N = 10^5 even K^J = 8 runs 1.5x
// faster on 4 workers than on one (bench/README.md).
unsigned automatic_threads(const ProblemSize& size, unsigned cpus);

// `requested` when it is not 0, else the automatic count on the CPUs
// available now (cpu_budget::available_cpus).
unsigned fit_threads(unsigned requested, const ProblemSize& size);

}  // namespace exlatent::detail
