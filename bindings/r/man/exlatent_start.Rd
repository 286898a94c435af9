\name{exlatent_start}
\alias{exlatent_start}
\title{Default starting values}
\description{
The C++ library's deterministic starting values: on each dimension the mean
of class \eqn{k} is the \eqn{(k - 0.5)/K} quantile of its observations, every
variance the dimension's variance (divisor the number of observed cells;
\code{NA} cells are left out of both), \code{pi_diag} \eqn{0.5/K}, the
non-diagonal mass 0.5 and \code{delta} \eqn{0.5/(K^J - K)} (0 where it
underflows); sign codes are then applied.
}
\usage{exlatent_start(x, classes = 3, signs = "auto")}
\arguments{
\item{x}{a numeric matrix or data frame, one row per subject; \code{NA} cells
  are missing.}
\item{classes}{the number of classes, at least 2.}
\item{signs}{as in \code{\link{exlatent_fit}}.}
}
\value{A list with \code{pi_diag}, \code{delta}, \code{nondiagonal_mass},
\code{mu} and \code{sigma2}, the form that \code{exlatent_fit(start = )}
reads.}
\examples{
x <- matrix(c(-2.1, 0.2, 1.9, -1.8, 0.1, 2.2), 3, 2)
exlatent_start(x)
}
