// What the caller hands the exact engine and what it is handed back: the
// arrays in the exported layouts, the settings, and the callbacks of a fit.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>

#include "exlatent/order.hpp"
#include "steps/problem.hpp"
#include "steps/sequence.hpp"

namespace exlatent::exact {

using exlatent::Order;  // which half of the EM iteration comes first

using steps::Outcome;  // the row visitor is called only when has_table is set
using steps::Shape;

// The caller's arrays, in the layouts of the exported interface (row-major:
// x N x J; mu, sigma2, sign_code J x K; table N x K^J). The engine reads and
// writes the parameters in place: pi_diag, delta, mu and sigma2 hold the
// fitted values on return, as the exported drivers leave them.
struct Arrays : steps::ParamsView {
  const double* x = nullptr;
  const int* sign_code = nullptr;  // read in constrained mode only
  // The posterior table, written by every expectation step (and, in the
  // maximisation-first order, read by the first iteration as its starting
  // table). nullptr streams: rows live only in per-thread buffers and are
  // recomputed where a later step needs them again, which gives the same bits.
  double* table = nullptr;
  // Maximisation-first order with table == nullptr: the starting table that
  // the first iteration reads (N x K^J). Ignored when table is set.
  const double* start_table = nullptr;
};

// The controls of the step sequence (constrained mode: the sign step and the
// short trace, else the detailed trace; max_iter; tol), and how the engine
// computes it.
struct Settings : steps::Controls {
  Order order = Order::ExpectationFirst;
  // Threads that compute, >= 1: the calling thread and threads - 1 workers.
  // Results and trace do not depend on it.
  unsigned threads = 1;
  // The CPUs the fit may use, 0 where unknown (taken as enough): with fewer
  // than `threads`, a thread that waits for another sleeps at once rather
  // than spin. Only speed depends on it.
  unsigned cpus = 0;
  // A kept table of at most this many bytes is written by every expectation
  // step and read back by the maximisation step; a larger one (which would
  // not stay in the caches) is streamed during the fit and written once at
  // the end. Only speed depends on it.
  std::size_t cached_table_bytes = std::size_t{16} << 20;
};

inline constexpr std::size_t kNoSubject = std::numeric_limits<std::size_t>::max();

// Reported after every likelihood pass.
struct PassReport {
  int iteration;  // 0 for the starting pass, i for the closing pass of iteration i
  double loglik;  // the total log-likelihood of that pass
  // 0-based first subject whose likelihood is not positive and finite (0,
  // negative, NaN or infinite), kNoSubject if there is none.
  std::size_t first_bad_subject;
};

// Called on the calling thread after every likelihood pass, when the host's
// arrays hold the parameters of that pass. Returning false ends the fit after
// this pass: no further iteration runs (the final report is still written).
using Observer = std::function<bool(const PassReport&)>;

// Called once per subject, in increasing subject order, on the calling thread,
// with the subject's row of the final posterior table (the table the host's
// table holds on return, or would hold had it been kept). The span is valid
// during the call only.
using RowVisitor = std::function<void(std::size_t subject, std::span<const double> row)>;

}  // namespace exlatent::exact
