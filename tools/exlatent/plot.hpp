// The picture of a fit as a standalone SVG document: the log-likelihood by
// iteration, and per dimension a histogram of the observations with each
// class's fitted density (scaled by the class's prior share on that
// dimension) and their sum drawn over it.
#pragma once

#include <cstdio>

#include "fit_report.hpp"

namespace exlatent::cli {

void write_plot(std::FILE* out, const FitReport& r);

}  // namespace exlatent::cli
