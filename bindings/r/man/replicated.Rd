\name{replicated}
\alias{replicated}
\alias{replication}
\title{Non-null in at least r of J dimensions}
\description{
The posterior that a subject is non-null (in a class not coded 0) in at
least \eqn{r} of its observed dimensions, for every \eqn{r} from 1 to
\eqn{J}: exact under the fitted model, computed by the C++ library in
\eqn{O(J^2 K)} per subject (the per-dimension posteriors alone do not
determine it). \code{replicated} lists the subjects whose local FDR,
1 minus that posterior, keeps the Bayesian FDR of the ranked list at most
\code{fdr}: the rows the command's \code{--replicated r} writes to
\code{replicated.tsv}.
}
\usage{
replication(fit, threads = 0)
replicated(fit, r, fdr = 0.05, threads = 0)
}
\arguments{
\item{fit}{a fit of \code{\link{exlatent_fit}} with a class coded 0 on
  every dimension (otherwise an \code{exlatent_invalid_input} error, the
  library's refusal).}
\item{r}{the number of dimensions, 1 to \eqn{J}.}
\item{fdr}{the Bayesian FDR of the list, between 0 and 1.}
\item{threads}{worker threads (0: from the CPUs); the results do not depend
  on it.}
}
\value{\code{replication}: a subjects x \eqn{J} matrix, column \eqn{r} the
posterior of non-null in at least \eqn{r} observed dimensions (0 beyond a
subject's observed count). \code{replicated}: a data frame in rank order
with \code{subject}, \code{observed} (its observed dimensions),
\code{posterior}, \code{local_fdr} and \code{running_fdr}.}
\seealso{\code{\link{concordant}}}
\examples{
example <- read.delim(system.file("extdata", "example.tsv", package = "exlatent"),
                      row.names = 1)
fit <- exlatent_fit(as.matrix(example[, c("d1", "d2", "d3", "d4")]))
p <- replication(fit)
head(p)
# Expected number of subjects non-null in at least 2 of the 4 studies:
sum(p[, 2])
head(replicated(fit, 2, fdr = 0.05))
}
