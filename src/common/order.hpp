// Which half of an EM iteration comes first: the expectation step (the
// posterior table from the current parameters) or the maximisation step (new
// parameters from the table, which the host supplies for the first iteration).
#pragma once

namespace exlatent {

enum class Order { ExpectationFirst, MaximisationFirst };

}  // namespace exlatent
