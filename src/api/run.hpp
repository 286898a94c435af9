// What one run of the step sequence leaves, whichever steps computed it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "steps/problem.hpp"
#include "steps/trace.hpp"

namespace exlatent::detail {

struct Run {
  Params params;              // the fitted parameters
  std::vector<double> table;  // empty unless kept and made
  steps::Outcome outcome;
};

// The end of a run's trace: every line handed to the stream and flushed, and
// a write that failed on the way reported (see FitOptions::trace).
inline void finish_trace(steps::Trace& trace) {
  trace.finish();
  if (trace.failed()) {
    ResourceShortfall facts;
    facts.resource = Resource::TraceWrite;
    facts.job = "fit";
    facts.field = "trace";
    facts.cause = trace.error() != 0 ? std::strerror(trace.error()) : "the stream failed";
    facts.statement = "cannot write the trace: " + facts.cause;
    throw ResourceError(facts.statement, facts);
  }
}

}  // namespace exlatent::detail
