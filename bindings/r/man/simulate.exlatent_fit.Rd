\name{simulate.exlatent_fit}
\alias{simulate.exlatent_fit}
\title{Draw tables from a fitted model}
\description{
Draws subjects from the fitted model: each subject's pattern from the prior,
then each observation from the normal of its (dimension, class), by the
library's generator.
}
\usage{
\method{simulate}{exlatent_fit}(object, nsim = 1, seed = NULL, n = nobs(object), ...)
}
\arguments{
\item{object}{a fit of \code{\link{exlatent_fit}}.}
\item{nsim}{the number of tables.}
\item{seed}{the library generator's seed, a whole number from 0 to
  \eqn{2^{53}}: the same seed gives the same table in every interface of the
  library (table \eqn{i} uses \code{seed + i - 1}). \code{NULL} draws one
  from R's generator.}
\item{n}{the number of subjects of each table.}
\item{...}{not used.}
}
\value{A matrix of \code{n} subjects x the fit's dimensions, whose attribute
\code{"pattern"} holds the drawn patterns' names; for \code{nsim > 1} a list
of them. Attribute \code{"seed"}: the seed used.}
\examples{
x <- matrix(c(-3, 0, 3, 0, -3.2, 0.1, 2.9, 0.3), 4, 2)
fit <- exlatent_fit(rbind(x, x + 0.1, x - 0.1), max_iter = 50)
y <- simulate(fit, n = 5, seed = 1)
y
attr(y, "pattern")
}
