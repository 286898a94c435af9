// How many worker threads a fit runs on: the count asked for, or with
// FitOptions::threads == 0 the CPUs this process may use, lowered where more
// threads cannot make the fit faster.
#pragma once

#include <cstddef>

#include "api/checks.hpp"

namespace exlatent::detail {

inline constexpr unsigned kThreadCap = 8;
inline constexpr std::size_t kSubjectsPerThread = 64;

// The automatic count on `cpus` CPUs, the calling thread included (it
// computes blocks beside the workers, and in the passes that take the table
// sum T it adds T from their rows in subject order):
//   - one thread per CPU: the blocks are shared out as threads come free, so
//     every thread is worth its CPU, and no more threads than CPUs means that
//     no thread waits for one that has no CPU;
//   - at most kThreadCap: T is a chain of dependent additions that no thread
//     can share, and one thread spends a sixth to a quarter of an iteration
//     on it (BM_TableSum against BM_Fit in bench/), so some seven workers
//     beside the caller, which adds T alone, bring an iteration down to about
//     T (engine_threads in bench/README.md); every further thread only adds
//     hand-overs, and on a shared machine a thread more to lose its core;
//   - at least kSubjectsPerThread subjects per thread, so that a thread's
//     share of a pass outweighs waking it.
// Short rows need no rule of their own: at N = 10^5 even K^J = 8 runs 1.5x
// faster on 4 threads than on one (bench/README.md).
// Numerics::Factorised has no serial sum: its blocks of subjects are reduced
// by a tree, so it takes one thread per CPU up to one per block of subjects
// (at (10^5, 3, 20) 14 threads run 9.2x faster than one, bench/README.md).
unsigned automatic_threads(const ProblemSize& size, unsigned cpus,
                           Numerics numerics = Numerics::Exact);

// `requested` when it is not 0, else the automatic count on the CPUs
// available now (cpu_budget::available_cpus).
unsigned fit_threads(unsigned requested, const ProblemSize& size,
                     Numerics numerics = Numerics::Exact);

}  // namespace exlatent::detail
