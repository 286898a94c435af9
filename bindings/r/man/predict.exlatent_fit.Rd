\name{predict.exlatent_fit}
\alias{predict.exlatent_fit}
\alias{fitted.exlatent_fit}
\title{Subjects' patterns and posteriors under a fit}
\description{
What the fit says of each subject: its most probable class pattern, the
posterior of each diagonal pattern, of each class on each dimension, or of
every pattern; for the fitted subjects or for new ones, whose answers are
computed at the fitted parameters.
}
\usage{
\method{predict}{exlatent_fit}(object, newdata = NULL,
        type = c("pattern", "classes", "diagonal", "marginals",
                 "posterior", "loglik"), ...)
\method{fitted}{exlatent_fit}(object, ...)
}
\arguments{
\item{object}{a fit of \code{\link{exlatent_fit}}.}
\item{newdata}{\code{NULL} for the fitted subjects, or a matrix or data frame
  with the fit's dimensions.}
\item{type}{\code{"pattern"}: each subject's most probable pattern, named by
  its classes joined by \code{"."}, dimension 1 first; \code{"classes"}: that
  pattern as a subjects x dimensions matrix of class names;
  \code{"diagonal"}: the posterior of each diagonal pattern and, last
  (\code{nondiagonal}), of all the others, rows summing to 1;
  \code{"marginals"}: the posterior of each class on each dimension, columns
  named \code{"<dimension>:<class>"}; \code{"posterior"}: the table over all
  \eqn{K^J} patterns (fitted subjects: with \code{keep_posterior = TRUE});
  \code{"loglik"}: each subject's log-likelihood.}
\item{...}{not used.}
}
\details{For the fitted subjects, exact numerics answer from the posterior
table of the last iteration (as the exported drivers return it); factorised
numerics, the per-dimension posteriors, the log-likelihoods and
\code{newdata} answer at the fitted parameters.

\code{fitted} is \code{predict(object, type = "diagonal")}.}
\value{A named character vector (\code{"pattern"}, \code{"loglik"} a numeric
one) or a matrix with one row per subject.}
\examples{
set.seed(3)
truth <- sample(c(-3, 0, 3), 200, replace = TRUE, prob = c(0.1, 0.8, 0.1))
x <- truth + matrix(rnorm(200 * 3), 200, 3, dimnames = list(NULL, c("a", "b", "c")))
fit <- exlatent_fit(x)
head(predict(fit))
head(predict(fit, type = "diagonal"))
head(predict(fit, type = "marginals"))
predict(fit, newdata = rbind(c(3, 3, 3), c(0, 3, 0)), type = "classes")
}
