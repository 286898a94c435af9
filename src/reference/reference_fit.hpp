// A whole fit on the reference steps, after the entry checks have passed.
#pragma once

#include "reference/fit_args.hpp"
#include "steps/trace.hpp"

namespace exlatent::reference {

// Sets *a.loglik and *a.converged (EXLATENT_REJECT_NO_MEMORY when the scratch
// arrays cannot be taken, before anything is written).
void run_reference(const FitArgs& a, const FitShape& shape, Order order, steps::Trace& trace);

}  // namespace exlatent::reference
