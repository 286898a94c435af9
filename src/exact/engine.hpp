// The engine: a whole EM fit computed fast, with exactly the bits and trace
// bytes of the reference steps composed from the building blocks.
//
// Where it stands: the engine is one way of computing the steps of
// src/steps/ (the step sequence of both orders, the updates and their trace
// lines, the trace itself); src/reference/'s reference steps are the other. The
// two are peers on src/steps/ and never include each other. The exported
// drivers in src/exports/ run on the engine and choose between the two for the
// tests; the C++ API (src/api/) runs on the engine alone. Inside:
//   lanes.hpp, block.*   one block of kLanes subjects: densities, posterior
//                        rows and the per-subject sums, in SIMD lanes
//   passes.*             one pass over all blocks, on the calling thread or
//                        taken one at a time by it and the workers
//                        (on the runtime's pool) as they come free, with the rows handed
//                        in subject order to an ordered consumer
//   arrays.hpp           what the caller hands the engine and is handed back
//   model.hpp            a snapshot of the parameters a pass computes with
//   fit_steps.*          the steps of each order on the passes
//   engine.cpp           fit() and evaluate()
//
// Why it is fast and still exact:
//   - every factor e/s of a pattern density depends only on (subject,
//     dimension, class), so a subject needs K*J exponentials, and the
//     densities of all patterns grow from shared prefixes
//     (P_j = (e_j * P_(j-1)) / s_j, the same roundings as one density);
//   - the nested pattern sums are reductions of the J-axis table from its
//     last axis to its first, each group added from 0.0 in increasing class
//     order as `result + sum`; the reductions are shared between cells;
//   - subjects are independent, so several run side by side in SIMD lanes and
//     blocks of them on several threads; everything that sums over subjects
//     is added afterwards in subject order;
//   - the weight update's divisor, the table sum, is one running sum over the
//     whole table in storage order, a chain of dependent additions. It is
//     taken beside the mean kernel of the pass that makes (or reads) the rows:
//     inside that kernel on one thread; on several by the calling thread
//     beside the workers, half in that pass and half in the variance pass
//     over the same rows (the weight lines still come first);
//   - each iteration makes its rows once where it can: in the
//     expectation-first order the closing likelihood pass also makes the next
//     iteration's table and its mean sums, in the maximisation-first order
//     the posterior pass also gives the next likelihoods.
//
// Sizes are 64-bit: the engine does not share the exported functions' limit
// of N * K^J < 2^31 (the exported drivers still reject such sizes at entry).
#pragma once

#include "exact/arrays.hpp"
#include "steps/trace.hpp"

namespace exlatent::exact {

// Runs a fit: the starting likelihood pass, then the iterations of `order`,
// then the final report, writing the trace lines through `trace` (which may
// discard them). *a.delta etc. are read as starting values and hold the
// fitted values on return. The preconditions of the drivers are the caller's
// to check (K, J >= 2, variances positive, delta != 0 in constrained mode,
// observations finite). Throws before anything is written: std::bad_alloc
// (or std::system_error for threads) if its scratch storage cannot be taken,
// std::invalid_argument for a shape outside N >= 1, K >= 2, 2 <= J <= 63 or
// for the maximisation-first order with neither a table nor a starting table.
//
// Memory besides the caller's arrays: fixed_bytes(shape, order, false) and
// (threads - 1) * worker_bytes(shape) (below).
Outcome fit(const Shape& shape, const Arrays& a, const Settings& settings, steps::Trace& trace,
            const Observer& observer = {}, const RowVisitor& visit_rows = {});

// The memory of a fit, in bytes (as doubles, so that a shape too large for
// 64 bits compares as too large rather than wrapping):
//   - fixed_bytes: what a fit of `order` takes whatever its thread count:
//     the per-subject results (of the likelihoods 3 N doubles, 5 N in the
//     maximisation-first order, of the weight and
//     mean and variance sums N * (K + 3 J K)), the parameter snapshots, and
//     the calling thread's own buffers (it computes blocks too); with
//     keep_table also the N * K^J doubles of the posterior table the host
//     keeps, which are the caller's to allocate;
//   - worker_bytes: what each worker thread adds: its block buffers (about
//     (2/K + 1/(K-1)) * K^J lanes of kLanes doubles) and its share of the
//     rows handed to the ordered consumer (four rows of kLanes * K^J
//     doubles), so about 32 * (4 + 2/K + 1/(K-1)) bytes per pattern: 165 at
//     K = 3, 192 at K = 2, 139 at K = 10.
// A fit on T threads runs on the calling thread and T - 1 workers and takes
// fixed_bytes + (T - 1) * worker_bytes. The workers' stacks are the system's
// and are not counted.
double fixed_bytes(const Shape& shape, Order order, bool keep_table);
double worker_bytes(const Shape& shape);

// One pass over the subjects under the parameters of `a`, no step of a fit:
// every subject's likelihood (diagonal part + delta * pattern sum) into lik[s] and its log into
// log_lik[s] (both N), as a fit's likelihood pass computes them. With a
// table (a.table) or a row visitor it also makes every subject's posterior
// row, as an expectation step of the given mode makes it from these
// parameters, stores it in a.table if set and hands it to `visit_rows` in
// subject order. The preconditions and exceptions are those of fit().
void evaluate(const Shape& shape, const Arrays& a, bool constrained, unsigned threads, double* lik,
              double* log_lik, const RowVisitor& visit_rows = {});

}  // namespace exlatent::exact
