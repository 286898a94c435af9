// The picture of a fit as a standalone SVG document.
//
// A header names the data and the fit, and a legend gives every class's name,
// its diagonal weight and its share of each dimension. Per dimension, a
// histogram of the observations on a log count axis (so the few subjects in
// the tails show), with each class's fitted density scaled by its share and
// their sum drawn over it; every dimension's panel has the same value axis and
// the same count axis. Up to six dimensions get full-size panels and a
// concordance panel of scatter plots of pairs of dimensions, each subject
// coloured by its posterior of being concordant up or down; more dimensions
// get small multiples in a grid and a histogram of the local FDRs with the
// list's cut marked. A small panel shows the log-likelihood by iteration.
//
// The document depends on nothing but the report: the same fit gives the
// same bytes.
#pragma once

#include <cstdio>

#include "fit_report.hpp"

namespace exlatent::cli {

void write_plot(std::FILE* out, const FitReport& r);

}  // namespace exlatent::cli
