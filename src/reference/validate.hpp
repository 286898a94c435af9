// The preconditions of a fit that can be tested at entry. A call that breaks
// one is rejected before anything is written.
#pragma once

#include "reference/fit_args.hpp"

namespace exlatent::reference {

// 0 when the call may run, otherwise its EXLATENT_REJECT_* code.
int check_fit_arguments(const FitArgs& a, Order order);

}  // namespace exlatent::reference
