// How many worker threads a fit runs on: the count asked for, or with
// FitOptions::threads == 0 the CPUs this process may use, lowered where more
// threads cannot make the fit faster.
#pragma once

#include <cstddef>

#include "api/checks.hpp"

namespace exlatent::detail {

// The automatic count on `cpus` CPUs, the calling thread included: one
// thread per CPU (the blocks are shared out as threads come free, so every
// thread is worth its CPU, and no more threads than CPUs means that no
// thread waits for one that has no CPU), and no more than the chosen
// numerics can use (numerics::Numerics::useful_threads: the exact engine's
// serial table sum caps it, the factorised engine's blocks of subjects).
unsigned automatic_threads(const ProblemSize& size, unsigned cpus,
                           Numerics numerics = Numerics::Exact);

// `requested` when it is not 0, else the automatic count on the CPUs
// available now (cpu_budget::available_cpus).
unsigned fit_threads(unsigned requested, const ProblemSize& size,
                     Numerics numerics = Numerics::Exact);

}  // namespace exlatent::detail
