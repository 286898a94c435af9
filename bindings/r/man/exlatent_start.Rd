\name{exlatent_start}
\alias{exlatent_start}
\title{Default starting values}
\description{
The C++ library's deterministic starting values: on each dimension the mean
of class \eqn{k} is the \eqn{(k - 0.5)/K} quantile of its observations, every
variance the dimension's variance (divisor \eqn{N}), \code{pi_diag} \eqn{0.5/K}
and \code{delta} \eqn{0.5/(K^J - K)}; sign codes are then applied.
}
\usage{exlatent_start(x, classes = 3, signs = c(-1, 0, 1))}
\arguments{
\item{x}{a numeric matrix or data frame, one row per subject.}
\item{classes}{the number of classes, at least 2.}
\item{signs}{as in \code{\link{exlatent_fit}}.}
}
\value{A list with \code{pi_diag}, \code{delta}, \code{mu} and \code{sigma2}.}
