// One whole fit through either driver order: entry checks, the choice of
// the steps that compute it, and the outputs. This folder stands above both
// src/reference/ (entry checks, reference steps) and src/exact/, which are
// peers on src/steps/ and never include each other.
#pragma once

#include <cstdio>

#include "reference/fit_args.hpp"

namespace exlatent::exports {

using reference::FitArgs;
using exlatent::Order;

// How the steps are computed. Both give the same bits and trace bytes.
enum class Backend { Reference, Engine };

// Runs the fit that the exported drivers run, writing the trace to `trace_out`
// (nullptr: no trace). Rejections set *converged to an EXLATENT_REJECT_ code.
void run_fit(const FitArgs& args, Order order, Backend backend, std::FILE* trace_out);

}  // namespace exlatent::exports
