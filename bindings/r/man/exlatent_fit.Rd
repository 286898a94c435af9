\name{exlatent_fit}
\alias{exlatent_fit}
\title{Fit the exchangeable latent-class model by EM}
\description{
Each subject (row of \code{x}) has one latent class on each dimension
(column); its class pattern is one of \eqn{K^J}. Given the pattern,
observations are independent normals with the mean and variance of
(dimension, class). The prior gives the diagonal pattern of class \eqn{k}
(class \eqn{k} on every dimension) the weight \code{pi_diag[k]} and the
other patterns together the non-diagonal mass, spread evenly over them
(\code{background = "uniform"}: each weighs \code{delta}) or by fitted
background weights of the classes (\code{"product"}).
}
\usage{
exlatent_fit(x, classes = 3, signs = "auto", numerics = c("factorised", "exact"),
             background = c("uniform", "product", "both"), order = c("e", "m"),
             null = c("theoretical", "empirical"), start = NULL, starts = 1,
             seed = NULL, threads = 0, max_iter = 500, tol = 1e-8,
             keep_posterior = FALSE, trace = FALSE, class_names = NULL,
             select = c("icl", "bic"), null_classes = 1)
}
\arguments{
\item{x}{a numeric matrix or data frame, one row per subject, at least two
  columns; column names name the dimensions and row names the subjects.
  \code{NA} cells are missing (factorised numerics): they are integrated out
  of their subject's likelihood. A column that is not numeric, or an
  \code{NA} under exact numerics, is refused, naming the column or cell.}
\item{classes}{the number of classes \eqn{K}, at least 2; or a range
  \code{A:B} (e.g. \code{2:5}): a fit for every \eqn{K} in it, each from
  its default start with its default sign codes (or \code{signs = "none"})
  and default null, and the one with the lowest criterion of \code{select}
  kept, as the command's \code{--classes A:B} does. The kept fit carries
  \code{models}, one row per \eqn{K}: \code{K}, \code{loglik},
  \code{free_parameters}, \code{bic}, \code{icl}, \code{aic},
  \code{iterations} and \code{ending}.}
\item{signs}{sign constraints on the means: \code{"auto"} (the library's
  default: for odd \eqn{K}, \eqn{(K-1)/2} codes \code{-1}, one \code{0} and
  \eqn{(K-1)/2} codes \code{1}, so \code{c(-1, 0, 1)} for \eqn{K = 3}; for
  even \eqn{K} none),
  \code{"none"} or \code{NULL}, one code per class (the same on every
  dimension), or a dimensions x classes matrix. \code{-1} keeps a mean at or
  below 0, \code{1} at or above 0, \code{0} fixes the cell at mean 0 and
  variance 1.}
\item{numerics}{\code{"factorised"} (the default) computes every EM step
  from per-dimension products: \eqn{O(NJK)} time per iteration, memory that
  does not grow with \eqn{K^J}, any number of dimensions, missing cells.
  \code{"exact"} enumerates the \eqn{K^J} patterns and gives the library's
  exact values bit for bit (and the exported drivers' trace); the two agree
  to about 1e-12 relative.}
\item{background}{the prior over the non-diagonal patterns: \code{"uniform"}
  (exchangeable), \code{"product"} (factorised numerics), which also fits
  \eqn{K} background weights, or \code{"both"}: a fit under each, the one
  with the lower BIC kept.}
\item{order}{\code{"e"}: every iteration starts with the expectation step;
  \code{"m"}: with the maximisation step, from the posterior of one
  expectation step at the start (exact numerics: \code{start$posterior} when
  given).}
\item{null}{the null class (the classes coded 0): \code{"theoretical"}
  fixes it at N(0, 1) on every dimension; \code{"empirical"} (factorised
  numerics) fits each dimension's null mean and variance, the classes coded
  -1 and 1 kept below and above it. Real z-scores seldom follow N(0, 1)
  under the null, and a shifted or wider null is otherwise taken up by the
  signed classes, which then call null subjects concordant. When not given,
  the command's default: empirical with factorised numerics where every
  dimension has a class coded 0, else theoretical. See
  \code{\link{null_fit}} for how well it fits.}
\item{start}{\code{NULL} for the command's default start: several
  candidate starts (the quantile rule of \code{\link{exlatent_start}} and
  others that vary the non-diagonal mass and the class placement) each run
  for a few iterations on a sample of the subjects, and the best of them
  kept (the fit's \code{start_choice} says which, and how each went); a list with \code{pi_diag}, \code{delta}
  or \code{nondiagonal_mass}, \code{mu} and \code{sigma2} (dimensions x
  classes) and optionally \code{background_weights} and \code{posterior}, or
  an earlier fit.}
\item{starts}{the number of starts: the first from \code{start}, the others
  seeded perturbations of it; the best log-likelihood is kept.}
\item{seed}{the seed of those perturbations, a whole number; \code{NULL}
  draws one from R's generator (so \code{set.seed} makes it reproducible).}
\item{threads}{worker threads; 0 chooses them from the CPUs this process may
  use. The results do not depend on it.}
\item{max_iter, tol}{the iteration cap and the convergence tolerance on the
  change of the log-likelihood.}
\item{keep_posterior}{keep the table of every subject's posterior over the
  \eqn{K^J} patterns (small \eqn{K^J} only; a table that does not fit in
  memory is refused before the fit).}
\item{trace}{print as the fit goes: with exact numerics the exported
  drivers' trace, byte for byte; with factorised numerics one line per
  likelihood pass.}
\item{class_names}{\code{NULL} for the library's names, or one name per
  class in class order (each a letter followed by letters, digits, \code{_}
  or \code{-}), as the command's \code{--class-names}.}
\item{null_classes}{the number of classes that make up the null, 1 by
  default. More (2 is the usual) fit a null with heavier tails than a normal
  one: the class coded 0 becomes that many classes coded 0 sharing each
  dimension's mean, each with its own variance (\code{null}, \code{null_wide},
  ...), under the product background unless \code{background} is given, as
  the command's \code{--null-classes}. Factorised numerics, the empirical
  null, one code per class with one 0, and the default start only.}
\item{select}{with a range of \code{classes}, the criterion that picks
  \eqn{K}: \code{"icl"} (the default: BIC plus twice the classification
  entropy; BIC alone keeps favouring more classes on large real tables) or
  \code{"bic"}.}
}
\value{An object of class \code{"exlatent_fit"}: a list with the fitted
\code{pi_diag}, \code{delta}, \code{nondiagonal_mass}, \code{log10_delta},
\code{background_weights} (product background), \code{mu} and \code{sigma2}
(dimensions x classes, named by the library's class names: \code{down},
\code{null}, \code{up} under the codes \code{-1, 0, 1}, \code{class0},
\code{class1}, ... in the order of their means without codes), \code{loglik},
\code{loglik_history} (0 is the start), \code{iterations}, \code{converged},
\code{ending}, \code{n_free}, \code{aic}, \code{bic}, \code{icl} (BIC plus
twice the classification entropy), \code{null} (the null fitted), \code{null_fit} (with a class coded 0 on
every dimension: each dimension's null, its \code{mean} and \code{sd}, and
how well it fits; see \code{\link{null_fit}}),
\code{start_choice} (with the default start: the chosen \code{placement}
and \code{nondiagonal_mass}, its index \code{chosen}, the
\code{candidates} with the log-likelihood each reached, the sample's
\code{subjects} and \code{iterations}, and the \code{start} itself;
\code{NULL} for a given start), \code{diagonal_check} (the library's sign
of a poor optimum: \code{poor_optimum} when the non-diagonal \code{mass}
ended below 1e-6 while \code{split_subjects} are clearly in different
classes on different dimensions read one by one, well beyond the share
\code{expected_share} that the fitted model's own draws split;
\code{summary} then says so), \code{models} and \code{select} (with a
range of \code{classes}), \code{starts} (one row
per start), \code{threads}, \code{background} (the prior of the fit kept;
with \code{background = "both"}, \code{backgrounds} has one row per prior:
its \code{loglik}, \code{bic}, \code{iterations} and \code{ending}), and the subjects' answers (see
\code{\link{predict.exlatent_fit}}). A fit that stops at \code{max_iter}
warns with class \code{exlatent_convergence_warning}.}
\section{Names of classes and patterns}{
Classes and patterns are named by the library's one labelling function, so
a subject's pattern reads the same in R, in the command's files and in
Python: \code{down}, \code{null}, \code{up} under the codes -1, 0, 1;
\code{strong_down}, \code{down}, \code{null}, \code{up},
\code{strong_up} under the default codes of \eqn{K = 5} (classes that
share a code named in the order of their means, so that names do not swap
between starts); \code{class0}, \code{class1}, ... otherwise (in the order
of their means). A pattern joins its classes' names with \code{"."},
dimension 1 first (\code{"null.up.up"}), which no table reader turns into a
number. R counts class numbers from 1, as R does (e.g.
\code{predict(fit, type = "classes")} and the columns of \code{mu}), where
the command and Python count from 0; the names are the same everywhere.
}
\section{Errors}{
Errors are conditions of class \code{exlatent_error} with the library's
message, and one of \code{exlatent_invalid_input},
\code{exlatent_resource_error} (memory) or \code{exlatent_breakdown} (a
subject's likelihood became 0 or not finite; fields \code{subject} and
\code{iteration}).
}
\seealso{\code{\link{concordant}}, \code{\link{replicated}},
\code{\link{null_fit}}, \code{\link{predict.exlatent_fit}}, \code{\link{exlatent_fit-methods}},
\code{\link{simulate.exlatent_fit}}}
\examples{
set.seed(2)
truth <- sample(c(-3, 0, 3), 300, replace = TRUE, prob = c(0.1, 0.8, 0.1))
x <- truth + matrix(rnorm(300 * 4), 300, 4,
                    dimnames = list(NULL, c("s1", "s2", "s3", "s4")))
fit <- exlatent_fit(x)
summary(fit)
table(predict(fit))

# The bundled example (2000 subjects x 4 studies): the chosen start, the
# fitted null, and K chosen among 2 to 4 by ICL.
example <- read.delim(system.file("extdata", "example.tsv", package = "exlatent"),
                      row.names = 1)
z <- as.matrix(example[, c("d1", "d2", "d3", "d4")])
best <- exlatent_fit(z, classes = 2:4)
best$models
best$start_choice$placement
best$null
head(predict(best))

# Four classes (no sign codes by default), several starts.
fit4 <- exlatent_fit(x, classes = 4, starts = 3, seed = 1)
BIC(fit, fit4)

# Exact numerics with the posterior table over all 3^4 patterns.
exact <- exlatent_fit(x, numerics = "exact", keep_posterior = TRUE)
dim(predict(exact, type = "posterior"))
}
