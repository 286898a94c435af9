// One whole fit through either driver order: entry checks, then the steps on
// an implementation of the numerics contract, and the outputs in the host's
// arrays. The drivers run on the exact engine; the tests also run them on
// the reference steps. This folder stands above both src/reference/ and
// src/exact/, which are peers and never include each other.
#pragma once

#include <cstdio>

#include "numerics/contract.hpp"
#include "reference/fit_args.hpp"

namespace exlatent::exports {

using reference::FitArgs;
using exlatent::Order;

// Runs the fit that the exported drivers run on `numerics` (the exact
// engine's or the reference steps': both give the same bits and trace
// bytes), writing the trace to `trace_out` (nullptr: no trace). Rejections
// set *converged to an EXLATENT_REJECT_ code. Throws std::bad_alloc (or
// std::system_error) before anything is written when memory cannot be had.
void run_fit(const FitArgs& args, Order order, const numerics::Numerics& numerics, std::FILE* trace_out);

}  // namespace exlatent::exports
