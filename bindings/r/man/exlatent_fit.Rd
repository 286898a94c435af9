\name{exlatent_fit}
\alias{exlatent_fit}
\alias{print.exlatent_fit}
\alias{summary.exlatent_fit}
\alias{print.summary.exlatent_fit}
\alias{coef.exlatent_fit}
\alias{logLik.exlatent_fit}
\alias{nobs.exlatent_fit}
\alias{predict.exlatent_fit}
\alias{plot.exlatent_fit}
\alias{posterior}
\alias{posterior.exlatent_fit}
\alias{diagonal_posterior}
\alias{diagonal_posterior.exlatent_fit}
\title{Fit the exchangeable latent-class model by EM}
\description{
Each subject (row of \code{x}) has one latent class on each dimension (column);
its class pattern is one of \eqn{K^J}. Given the pattern, observations are
independent normals with the mean and variance of (dimension, class). The
prior gives the diagonal pattern of class \eqn{k} (class \eqn{k} on every
dimension) the weight \code{pi_diag[k]} and every other pattern the weight
\code{delta}.

With \code{numerics = "factorised"} (the default) the EM steps are computed
from per-dimension products: \eqn{O(NJK)} time per iteration, any number of
dimensions (1000 and beyond), \code{NA} cells as missing (integrated out of
the subject's likelihood, nothing added to that dimension's means and
variances), and no underflow for subjects far from every class. It agrees
with \code{numerics = "exact"} to about 1e-12 relative, not bit for bit; its
summaries and table are those of the fitted parameters. \code{numerics =
"exact"} gives the C++ library's exact values bit for bit (and the drivers'
trace) by enumerating the \eqn{K^J} patterns.

Under the exchangeable prior each non-diagonal pattern weighs
\eqn{m / (K^J - K)} for the non-diagonal mass \eqn{m}: at large \eqn{J} a
subject needs about \eqn{J \log K} nats of evidence for a partial pattern,
so one strong dimension among many null ones stays on the null diagonal.
\code{background = "product"} weighs a non-diagonal pattern by the product of
fitted background class weights instead (factorised numerics).
}
\usage{
exlatent_fit(x, classes = 3, signs = c(-1, 0, 1), order = c("e", "m"),
             start = NULL, max_iter = 500, tol = 1e-8, threads = 0,
             trace = FALSE, numerics = c("factorised", "exact"),
             background = c("uniform", "product"), marginals = FALSE)
posterior(object, ...)
diagonal_posterior(object, ...)
\method{predict}{exlatent_fit}(object, newdata = NULL,
        type = c("posterior", "pattern", "diagonal"), ...)
\method{plot}{exlatent_fit}(x, which = c("loglik", "densities"), ...)
}
\arguments{
\item{x}{a numeric matrix or data frame, one row per subject, at least two
  columns; \code{NA} cells are missing (factorised numerics only; a subject
  or a dimension with no observed cell is refused). For \code{plot}, a fit.}
\item{classes}{the number of classes \eqn{K}, at least 2.}
\item{signs}{sign constraints on the means: \code{NULL} for none, one code per
  class (the same on every dimension), or a dimensions x classes matrix.
  \code{-1} keeps a mean at or below 0, \code{1} at or above 0, \code{0} fixes
  the cell at mean 0 and variance 1; other codes leave a cell free.}
\item{order}{\code{"e"} starts every iteration with the expectation step;
  \code{"m"} with the maximisation step, from \code{start$posterior} (exact
  numerics) or from one expectation step at the starting values
  (factorised).}
\item{start}{\code{NULL} for \code{\link{exlatent_start}}'s values (and, for
  order \code{"m"}, the posterior table that they give), or a list with
  \code{pi_diag}, \code{delta}, \code{mu} and \code{sigma2} (dimensions x
  classes matrices) and for order \code{"m"} \code{posterior}, a subjects x
  patterns matrix. Factorised numerics read \code{nondiagonal_mass} in place
  of \code{delta} when it is given (so a fit, whose \code{delta} may have
  underflowed to 0, can start another), and \code{background_weights} for
  \code{background = "product"}.}
\item{max_iter}{the iteration cap; 0 evaluates the start only.}
\item{tol}{the fit stops once the log-likelihood changes by less than
  \code{tol}.}
\item{threads}{worker threads. \code{0} (the default) chooses them from the
  CPUs this process may run on (its affinity mask and cgroup CPU quota),
  fewer where more cannot make the fit faster; any other count is used as
  given. The result does not depend on it.}
\item{trace}{print the library drivers' trace on standard output (C-level
  output, which \code{sink} does not capture); exact numerics only.}
\item{numerics}{\code{"factorised"} or \code{"exact"}, see Description.}
\item{background}{\code{"uniform"}, the exchangeable prior, or
  \code{"product"}, which also fits background class weights (\eqn{K - 1}
  more free parameters); factorised numerics only.}
\item{marginals}{also return \code{marginals}, every subject's posterior of
  each class on each dimension (factorised numerics only).}
\item{object}{a fit.}
\item{newdata}{\code{NULL} for the fitted subjects (the posterior table of
  the fit's last iteration), or new subjects in the layout of \code{x},
  whose posterior is computed under the fitted parameters.}
\item{type}{\code{"posterior"}: the posterior table; \code{"diagonal"}: its
  diagonal columns, subjects x classes; \code{"pattern"}: each subject's most
  probable pattern as its classes, subjects x dimensions.}
\item{which}{\code{"loglik"}: the log-likelihood by iteration;
  \code{"densities"}: each dimension's histogram with the fitted class
  densities, each weighted by its class's prior mass on that dimension.}
\item{...}{unused.}
}
\value{
An object of class \code{exlatent_fit}: \code{pi_diag}, \code{delta},
\code{mu}, \code{sigma2}, \code{posterior} (subjects x patterns, columns in
pattern-index order named by their classes, \code{"1.3.2"} being class 1 on
dimension 1, class 3 on dimension 2, class 2 on dimension 3; with factorised
numerics \code{NULL} beyond \eqn{2^{24}} entries), \code{loglik},
\code{loglik_history} (the start, then after every iteration),
\code{iterations}, \code{converged}, \code{n_free}, \code{numerics} and the
data. Factorised fits also hold \code{nondiagonal_mass} (the prior mass of
all non-diagonal patterns, \code{delta} times \eqn{K^J - K}),
\code{log10_delta} (finite where \code{delta} underflows to 0),
\code{background_weights} (product background), \code{pattern} (each
subject's most probable pattern, subjects x dimensions), \code{best_posterior},
\code{diagonal} (subjects x classes) and, with \code{marginals = TRUE},
\code{marginals}: subjects x (dimensions x classes), columns named
\code{"<dimension>:<class>"} by the library's labelling function, classes
there counted from 0 as the library counts them. Classes are numbered from 1
elsewhere here; the library's C functions number them from 0.
}
\details{
The ten C functions of the library stay callable by name, \code{.C("index_of",
...)} and so on, with the argument layouts of \file{exlatent.h}. Since
\code{.C} drops return values, each value-returning function also has a twin
\code{NAME_value} with one more argument that receives the value.
}
\examples{
set.seed(1)
x <- matrix(c(rnorm(40, -2), rnorm(40), rnorm(40, 2)), ncol = 2, byrow = TRUE)
fit <- exlatent_fit(x)
summary(fit)
BIC(fit)
head(predict(fit, type = "pattern"))
.C("index_of_value", 3L, 3L, c(2L, 0L, 1L), value = 0L)$value  # 19
}
