\name{null_fit}
\alias{null_fit}
\alias{print.exlatent_null_fit}
\title{How well the null class fits}
\description{
For each dimension, how well its null class (the classes coded 0) describes
the cells the fit gives it, every cell weighted by its posterior of being
null there, as the C++ library computes it and the command's summary prints
it. Under the model these weighted moments are the null's own mean and
standard deviation, and 5\% of the weight lies beyond 1.96 standard
deviations of it. A null that does not fit makes the local FDRs of
\code{\link{concordant}} too low; the printed advice says what to do
(fit again with \code{null = "empirical"} where the N(0, 1) null misfits).
}
\usage{
null_fit(fit, threads = 0)
\method{print}{exlatent_null_fit}(x, digits = 3, ...)
}
\arguments{
\item{fit}{a fit of \code{\link{exlatent_fit}} with a class coded 0 on
  every dimension (otherwise an \code{exlatent_invalid_input} error).}
\item{threads}{worker threads (0: from the CPUs); the results do not depend
  on it.}
\item{x}{the result of \code{null_fit}.}
\item{digits}{significant digits to print.}
\item{...}{not used.}
}
\value{A data frame of class \code{"exlatent_null_fit"}, one row per
dimension: \code{dimension}; \code{mean} and \code{sd} of the fitted null
(0 and 1 for the theoretical null); \code{implied_mean} and
\code{implied_sd}, the weighted moments of the cells given to it;
\code{tail_share}, their weighted share beyond 1.96 sd, against
\code{expected_tail_share}, the fitted null's own (0.05 for one normal
null; a null of several classes coded 0 is their mixture);
\code{cells}, their summed weight; \code{central_mean} and
\code{central_sd}, the median and the interquartile range / 1.349 of the
dimension's observations, against \code{model_central_mean} and
\code{model_central_sd}, the same of the fitted model; \code{nearest_signed},
the distance from the null's mean to the nearest signed class in null sd,
\code{central_cells} and \code{central_nonnull}, the cells within one null
sd of its mean and the share of their weight outside the null;
\code{misfit} and \code{absorbed} (signed classes taking up the null), the
library's verdict. Its attribute \code{null} is the fit's null, and
\code{advice} the library's findings (heavy tails, signed classes taking up
the null, a misfit), worded as in the command's summary, each with its
remedy in R's terms (\code{null = "empirical"}, \code{null_classes = 2});
none when the null fits.}
\examples{
set.seed(8)
# z-scores whose null is wider and shifted: N(0.3, 1.25^2).
truth <- sample(c(-3, 0, 3), 2000, replace = TRUE, prob = c(0.05, 0.9, 0.05))
x <- truth + ifelse(truth == 0, 0.3, 0) +
  matrix(rnorm(2000 * 3, sd = ifelse(truth == 0, 1.25, 1)), 2000, 3)
null_fit(exlatent_fit(x, null = "theoretical"))
null_fit(exlatent_fit(x))
}
