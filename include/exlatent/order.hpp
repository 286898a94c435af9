// Which half of an EM iteration comes first, shared by the C++ API and the
// library's internals.
#pragma once

namespace exlatent {

// ExpectationFirst (em_zorn_kelt_exchange) computes the posterior table from
// the current parameters, then new parameters from it. MaximisationFirst
// (em_zorn_kelt_exchange_me) starts each iteration with the new parameters,
// from the table a fit starts with (FitOptions::start_posterior) or the one
// the previous iteration left.
enum class Order { ExpectationFirst, MaximisationFirst };

}  // namespace exlatent
