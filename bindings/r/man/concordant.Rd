\name{concordant}
\alias{concordant}
\alias{concordance_table}
\title{Concordant subjects with an error rate}
\description{
A subject is concordant up when every dimension it was observed on is in a
class coded 1 (down: every one in a class coded -1), whatever pattern of
those classes takes it there. Its local FDR is the posterior that calling it
concordant is false, 1 minus the posteriors of concordant up and down.
Ranking subjects by local FDR, the running mean of the local FDRs is the
Bayesian FDR of the list cut there: the expected share of false calls in it
under the model. \code{concordant} gives the largest list whose Bayesian FDR
is at most \code{fdr}, the rows that the command's \code{--fdr} writes to
\code{concordant.tsv}. All of it is computed by the C++ library, exactly
under the fitted model (missing cells integrated out).
}
\usage{
concordant(fit, fdr = 0.05, threads = 0)
concordance_table(fit, threads = 0)
}
\arguments{
\item{fit}{a fit of \code{\link{exlatent_fit}} with a class coded 0 on
  every dimension (the default codes of an odd \eqn{K}); without one there
  is no null to measure concordance against, and the library's refusal is
  an \code{exlatent_invalid_input} error.}
\item{fdr}{the Bayesian FDR of the list, between 0 and 1.}
\item{threads}{worker threads (0: from the CPUs); the results do not depend
  on it.}
}
\value{\code{concordant}: a data frame, one row per listed subject in rank
order, with \code{subject} (the row names of the data, else row numbers),
\code{direction} (\code{"up"} or \code{"down"}, the likelier),
\code{posterior} (of concordance in that direction), \code{local_fdr} and
\code{running_fdr} (the Bayesian FDR of the list down to that row).
\code{concordance_table}: every subject in the order of the data, with
\code{direction} (\code{NA} for a subject with nothing observed),
\code{posterior}, \code{up} and \code{down} (the posteriors of each
direction), \code{local_fdr}, \code{rank}, \code{running_fdr} at that rank
and \code{observed} (its observed dimensions).}
\seealso{\code{\link{replicated}} for non-null in at least \eqn{r} of
\eqn{J}; \code{\link{null_fit}}: local FDRs hold only where the null
fits.}
\examples{
example <- read.delim(system.file("extdata", "example.tsv", package = "exlatent"),
                      row.names = 1)
fit <- exlatent_fit(as.matrix(example[, c("d1", "d2", "d3", "d4")]))
listed <- concordant(fit, fdr = 0.05)
nrow(listed)
head(listed)
table(listed$direction)
# Its expected number of false calls:
sum(listed$local_fdr)
head(concordance_table(fit))
}
