#include "engine/passes.hpp"
