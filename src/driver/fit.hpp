// One whole fit through either driver order: entry checks, scratch storage,
// the step sequence and the outputs.
#pragma once

#include <cstdio>

#include "driver/fit_args.hpp"

namespace exlatent::driver {

// How the steps are computed. Both give the same bits and trace bytes.
enum class Backend { Reference, Engine };

// Runs the fit that the exported drivers run, writing the trace to `trace_out`
// (nullptr: no trace). Rejections set *converged to an EXLATENT_REJECT_ code.
void run_fit(const FitArgs& args, Order order, Backend backend, std::FILE* trace_out);

}  // namespace exlatent::driver
