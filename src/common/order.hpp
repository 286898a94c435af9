// Which half of an EM iteration comes first: the API's enum, shared with the
// drivers and the engine.
#pragma once

#include "exlatent/order.hpp"
