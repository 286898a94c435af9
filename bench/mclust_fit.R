# One EM iteration of mclust's diagonal mixture (model "VVI") with one
# component per class pattern (K^J: 729 at K = 3, J = 6), for the peers'
# table of bench/README.md (Debian's r-cran-mclust; a benchmark only).
#
# Data of the same kind as bench/gaussian_mixture.py draws: N subjects, half
# on a diagonal pattern, the rest on a uniform one, class means -2.5, 0, 3,
# unit noise. Its default conjugate prior (priorControl()) keeps the 729
# components' variances from collapsing onto single points, as
# GaussianMixture's reg_covar does. The responsibilities start from the patterns' means with unit
# variances and equal weights; one iteration is (me of 1 + I iterations - me
# of 1) / I, the median of REPS runs, one thread:
#
#   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/mclust_fit.R [N J I REPS]
suppressPackageStartupMessages(library(mclust))
args <- as.integer(commandArgs(trailingOnly = TRUE))
defaults <- c(2000L, 6L, 10L, 5L)
if (length(args) < 4) args <- c(args, defaults[(length(args) + 1):4])
n <- args[1]; J <- args[2]; extra <- args[3]; reps <- args[4]
K <- 3
means <- c(-2.5, 0, 3)
set.seed(42)
diagonal <- runif(n) < 0.5
kd <- sample.int(K, n, replace = TRUE)
classes <- matrix(sample.int(K, n * J, replace = TRUE), n, J)
classes[diagonal, ] <- kd[diagonal]
x <- matrix(means[classes], n, J) + matrix(rnorm(n * J), n, J)
patterns <- as.matrix(expand.grid(rep(list(seq_len(K)), J)))[, J:1]
centres <- matrix(means[patterns], ncol = J)  # one row per pattern
G <- nrow(centres)
logd <- -0.5 * (outer(rowSums(x^2), rep(1, G)) - 2 * x %*% t(centres) + outer(rep(1, n), rowSums(centres^2)))
z <- exp(logd - apply(logd, 1, max))
z <- z / rowSums(z)
seconds_of <- function(iterations) {
  t0 <- proc.time()[["elapsed"]]
  fit <- meVVI(x, z, prior = priorControl(), control = emControl(eps = 0, tol = c(0, 0), itmax = c(iterations, iterations)),
               warn = FALSE)
  stopifnot(attr(fit, "info")[["iterations"]] == -iterations)  # ran every iteration
  proc.time()[["elapsed"]] - t0
}
per <- replicate(reps, {
  one <- seconds_of(1)
  more <- seconds_of(1 + extra)
  max(0, (more - one) / extra)
})
med <- median(per)
cat(sprintf("mclust meVVI, N=%d J=%d components=%d: %.2f ms per iteration (median of %d), %.0f ns per N*J*K cell\n",
            n, J, G, med * 1e3, reps, med * 1e9 / (n * J * K)))
