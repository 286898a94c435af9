\name{exlatent-package}
\alias{exlatent}
\alias{exlatent-package}
\docType{package}
\title{Exchangeable latent-class model with normal observations}
\description{
\code{exlatent} fits, by EM, a latent-class model for a table of \eqn{N}
subjects by \eqn{J} dimensions, for example z-scores of genes (rows) in
\eqn{J} studies (columns). On every dimension a subject is in one of \eqn{K}
classes (with the default \code{K = 3}: down, null and up); given its class
pattern its observations are independent normals with the mean and variance
of each (dimension, class). The prior gives each diagonal pattern (the same
class on every dimension) a weight of its own and spreads the remaining
mass over the other patterns, so that the fit tells which subjects are
concordant across all dimensions.

The computation is the exlatent C++ library's, compiled into the package:
\code{\link{exlatent_fit}} fits the model, \code{\link{exlatent_start}} gives
the library's default starting values, and the methods of
\code{\link[=predict.exlatent_fit]{predict}},
\code{\link[=simulate.exlatent_fit]{simulate}} and
\code{\link[=exlatent_fit-methods]{the others}} describe a fit. The
vignette (\code{vignette("exlatent")}) fits a table from start to end.

The library's ten exported C functions are registered for \code{.C} under
their own names (\code{.C("em_zorn_kelt_exchange", ...)}), each
value-returning one also as \code{NAME_value} with the value written to a
last argument; the exported drivers print their trace on R's console.
}
\section{Threads and interrupts}{
Fits run on worker threads (\code{threads = 0}: one per CPU this process may
use; at most 2 under \command{R CMD check}, which sets
\env{_R_CHECK_LIMIT_CORES_}); the results do not depend on their number. An
interrupt (Ctrl-C, or Esc in a GUI) ends a fit after the likelihood pass
that is running and raises R's interrupt condition.
}
\examples{
set.seed(1)
x <- matrix(rnorm(200 * 3), 200, 3, dimnames = list(NULL, c("a", "b", "c")))
x[1:30, ] <- x[1:30, ] + 3
fit <- exlatent_fit(x)
fit
head(as.data.frame(fit))
}
\keyword{package}
