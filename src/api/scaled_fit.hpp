// A whole run on the scaled steps.
#pragma once

#include <optional>

#include "api/checks.hpp"
#include "api/fit_monitor.hpp"
#include "api/run.hpp"
#include "api/summaries.hpp"

namespace exlatent::detail {

Run run_scaled(const ProblemSize& size, const Observations& data, const Params& start,
               const FitOptions& o, int start_index, std::optional<FitMonitor>& monitor,
               SummaryBuilder& summaries);

}  // namespace exlatent::detail
