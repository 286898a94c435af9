#include "exact/passes.hpp"
