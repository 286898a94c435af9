#include "steps/trace.hpp"
