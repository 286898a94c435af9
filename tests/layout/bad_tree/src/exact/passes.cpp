#include "reference/reference_steps.hpp"
