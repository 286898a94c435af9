\name{exlatent_fit-methods}
\alias{exlatent_fit-methods}
\alias{print.exlatent_fit}
\alias{summary.exlatent_fit}
\alias{print.summary.exlatent_fit}
\alias{coef.exlatent_fit}
\alias{logLik.exlatent_fit}
\alias{nobs.exlatent_fit}
\alias{as.data.frame.exlatent_fit}
\alias{plot.exlatent_fit}
\title{Methods of a fit}
\description{
The parameters, likelihood and subjects of a fit of
\code{\link{exlatent_fit}}. \code{AIC} and \code{BIC} work through
\code{logLik}, which counts the model's free parameters.
}
\usage{
\method{print}{exlatent_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{exlatent_fit}(object, fdr = 0.05, ...)
\method{print}{summary.exlatent_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{exlatent_fit}(object, ...)
\method{logLik}{exlatent_fit}(object, ...)
\method{nobs}{exlatent_fit}(object, ...)
\method{as.data.frame}{exlatent_fit}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{exlatent_fit}(x, which = c("loglik", "densities"), ...)
}
\arguments{
\item{x, object}{a fit (for \code{print.summary.exlatent_fit}, its summary).}
\item{digits}{significant digits to print.}
\item{fdr}{the Bayesian FDR at which \code{summary} counts the concordant
  subjects (\code{\link{concordant}}).}
\item{row.names, optional}{as for \code{\link{as.data.frame}}.}
\item{which}{\code{"loglik"}: the log-likelihood by iteration;
  \code{"densities"}: for each dimension the histogram of its observations
  with each class's fitted normal density, scaled by the class's prior share
  there, and their sum.}
\item{...}{passed on to \code{plot} (\code{plot}); not used otherwise.}
}
\value{\code{coef}: the named vector of diagonal weights, the non-diagonal
mass, the background weights (product background), means and variances.
\code{logLik}: a \code{"logLik"} object with \code{df} the free parameters
and \code{nobs} the subjects. \code{summary}: the fit's size, likelihood (with
AIC, BIC and ICL), weights, a table of means and variances and the expected
number of subjects on each diagonal pattern; the table of models when
several \eqn{K} were fitted (\code{classes = A:B}); the chosen start where
it is not the quantile rule's; with a class coded 0, the null's fit on each
dimension with its advice (\code{\link{null_fit}}) and the subjects
concordant at \code{fdr}, up and down, with the most concordant; without
one, that the diagonal patterns are only "the same class on every
dimension". \code{as.data.frame}: one row per subject with its
most probable \code{pattern}, that pattern's \code{posterior} and the
diagonal posteriors.}
\examples{
set.seed(4)
truth <- sample(c(-3, 0, 3), 150, replace = TRUE, prob = c(0.15, 0.7, 0.15))
x <- truth + matrix(rnorm(150 * 2), 150, 2)
fit <- exlatent_fit(x)
coef(fit)
logLik(fit)
AIC(fit)
head(as.data.frame(fit))
plot(fit, which = "densities")
}
