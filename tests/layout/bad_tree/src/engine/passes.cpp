#include "driver/reference_steps.hpp"
