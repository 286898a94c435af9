// The contract every way of computing a fit implements: the exact engine
// (src/exact/), the factorised engine (src/factorised/) and the reference
// steps (src/reference/). A fit goes from a problem, starting parameters,
// controls and a monitor to an outcome; an evaluation computes the model at
// fixed parameters; and each implementation says what memory it needs for a
// shape, so that a fit can be planned before anything is taken. Whoever
// chooses an implementation (the C++ API from Numerics, the exported drivers
// between the exact engine and the reference steps) chooses once and then
// speaks this contract alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "exlatent/exlatent.hpp"
#include "steps/problem.hpp"
#include "steps/trace.hpp"

namespace exlatent::numerics {

// The observations and the mode: N x J values, row-major (NaN a missing cell
// for implementations that take one); n_pattern is 0 where K^J is too many
// to enumerate; sign codes (J x K) in constrained mode.
struct Problem {
  const double* x = nullptr;
  steps::Shape shape;
  bool constrained = false;
  const int* sign_code = nullptr;
};

struct Controls {
  Order order = Order::ExpectationFirst;
  int max_iter = 500;
  double tol = 1e-8;
  unsigned threads = 1;  // the calling thread and threads - 1 workers
  unsigned cpus = 0;     // the CPUs the fit may use, 0 where unknown (only speed depends on it)
  bool fit_background = false;  // also fit the product background's weights
  // A fit shared among processes (exlatent/reduction.hpp), for the
  // implementations that take one; nullptr: this process's data alone.
  Reduction* reduction = nullptr;
  bool empirical_null = false;  // fit the cells coded 0 (factorised only; see NullModel)
  // The caller's N x K^J table: the final posterior table is written here;
  // nullptr keeps none (the summaries are still made).
  double* table = nullptr;
  // The maximisation-first order's starting table (N x K^J), where the
  // implementation starts from one; when `table` is set it is read from there.
  const double* start_table = nullptr;
  // Where the trace lines go, for the implementations that write them.
  steps::Trace* trace = nullptr;
  // The drivers' pattern array (J): left as the closing likelihood pass's
  // pattern recursion leaves it, K - 1 in every entry.
  int* pattern = nullptr;
  // Whether to make Outcome::subjects (the drivers need none).
  bool summaries = true;
};

// What a likelihood pass showed, handed to the monitor after it.
struct Pass {
  int iteration = 0;  // 0 for the starting pass
  double loglik = 0.0;
  // The first subject (0-based) whose likelihood or posteriors are not
  // usable, with what is wrong in the user's words ("the likelihood of
  // subject 4 is 0") and what to do about it, if anything.
  std::optional<std::size_t> bad_subject;
  std::string subject_fault;
  std::string advice;
  const Params* params = nullptr;  // the parameters this pass evaluated
};

// Watches a fit; on_pass is called on the calling thread after every
// likelihood pass. False ends the fit after that pass. An exception thrown
// from it ends the fit and comes out of fit().
class Monitor {
 public:
  virtual bool on_pass(const Pass& pass) = 0;

 protected:
  ~Monitor() = default;
};

struct Outcome {
  double loglik = 0.0;  // of the last likelihood pass
  int iterations = 0;
  bool converged = false;
  bool stopped = false;    // the monitor ended the fit
  bool has_table = false;  // a final posterior table exists (in Controls::table when kept)
  // Of the final table, or at the fitted parameters where an implementation
  // makes none; empty when the fit was stopped or made no table.
  SubjectSummaries subjects;
};

// The memory of a fit or an evaluation besides the caller's arrays and a
// kept table, in bytes: `fixed` whatever the thread count (the calling
// thread's own buffers among it) and `per_thread` for each thread beyond the
// calling one; `row` is one subject's posterior row where the implementation
// holds rows (0 where it holds none).
struct MemoryTerms {
  double fixed = 0.0;
  double per_thread = 0.0;
  double row = 0.0;
  // The part of `fixed` that is the calling thread's own buffers (a block's
  // scratch, its row or its group of subjects): what a planner that counts
  // the calling thread as one more worker on several threads sets aside.
  double caller = 0.0;
  double bytes(unsigned threads) const { return fixed + (threads > 1 ? threads - 1 : 0) * per_thread; }
};

// What an implementation takes and makes, for the checks made before a fit
// and the messages that name it.
struct Capabilities {
  const char* name = "";  // in the user's words: "exact numerics", "factorised numerics"
  // It holds posterior rows of K^J entries, so K^J must count in 64 bits and
  // one row must fit in memory; otherwise K^J matters only for a kept table.
  bool enumerates_patterns = true;
  bool missing_cells = false;       // takes NaN as a missing cell
  bool product_background = false;  // the product background (Controls::fit_background)
  bool empirical_null = false;      // Controls::empirical_null
  bool shared_fit = false;          // Controls::reduction
  bool trace = false;               // writes the trace lines (Controls::trace)
  // Starts the maximisation-first order from the caller's table
  // (Controls::start_table); otherwise from one expectation step.
  bool start_table = false;
  bool dimension_posteriors = false;  // evaluate() makes the per-dimension posteriors
  // Holds the prior of the non-diagonal patterns as their mass (delta may
  // underflow): constrained mode then needs a mass that is not 0, where an
  // implementation holding delta needs delta itself not 0.
  bool holds_mass = false;
};

class Numerics {
 public:
  virtual Capabilities capabilities() const = 0;

  // Its own refusals of a problem and parameters, beyond the shapes and
  // values every implementation checks (std::invalid_argument or
  // InvalidInput); `whole_table` is false for one process's part of a shared
  // fit. Nothing by default.
  virtual void check(const Problem&, const Params&, bool /*whole_table*/) const {}

  // The most threads that make a fit of n_subjects faster (the automatic
  // count takes no more than these, nor more than the CPUs).
  virtual unsigned useful_threads(std::size_t n_subjects) const = 0;

  // The fit of `problem` from `params`, which hold the fitted values on
  // return (or, once stopped, those of the last pass). Throws std::bad_alloc
  // or std::system_error when memory or threads cannot be had,
  // std::invalid_argument for input the implementation cannot take.
  virtual Outcome fit(const Problem& problem, Params& params, const Controls& controls,
                      Monitor& monitor) const = 0;

  // The model at fixed parameters: every subject's likelihood and the total,
  // and with `with_rows` the summaries of every subject's posterior (the
  // table too with options.keep_posterior, the per-dimension posteriors
  // where the implementation makes them). Throws as fit() does.
  virtual Evaluation evaluate(const Problem& problem, const Params& params,
                              const EvaluationOptions& options, bool with_rows,
                              unsigned threads) const = 0;

  // Whether a fit of `order` with `max_iter` iterations ends with a
  // posterior table (so that a table is worth keeping).
  virtual bool makes_table(Order order, int max_iter) const = 0;

  virtual MemoryTerms fit_memory(const steps::Shape& shape, Order order) const = 0;
  virtual MemoryTerms evaluation_memory(const steps::Shape& shape, bool with_rows) const = 0;

 protected:
  ~Numerics() = default;
};

}  // namespace exlatent::numerics
