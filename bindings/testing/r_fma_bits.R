# Fits of the package built with -mfma against the C++ test host (built with
# contraction off), bit for bit, in both numerics. Run from the package's
# tests/testthat directory, whose helpers it uses.
suppressMessages({
  library(testthat)
  library(exlatent)
})
source("helper-data.R")
source("helper-host.R")
cases <- list(list("e", c(-1, 0, 1), 3, 300), list("e", NULL, 3, 20), list("m", NULL, 2, 20))
for (case in cases) {
  order <- case[[1]]; signs <- case[[2]]; max_iter <- case[[4]]
  x <- three_groups(n_per_group = 40, n_dim = case[[3]])
  codes <- sign_matrix(signs, ncol(x))
  start <- if (order == "m") explicit_start(x, 3, signs, order) else NULL
  # The host starts where default_start does (exlatent_start), under the
  # N(0, 1) null.
  initial <- if (is.null(start)) exlatent_start(x, 3, if (is.null(signs)) "none" else signs) else start
  exact <- capped(exlatent_fit(x, 3, if (is.null(signs)) "none" else signs, numerics = "exact",
                               order = order, start = initial, max_iter = max_iter,
                               keep_posterior = TRUE))
  expect_same_fit(exact, host_fit("api", x, 3, order, codes, start, max_iter = max_iter))
  factorised <- capped(exlatent_fit(x, 3, if (is.null(signs)) "none" else signs, order = order,
                                    start = exlatent_start(x, 3, if (is.null(signs)) "none" else signs),
                                    null = "theoretical", max_iter = max_iter))
  expect_same_fit(factorised, host_fit("api-factorised", x, 3, order, codes, NULL, max_iter = max_iter),
                  table = FALSE)
}
cat(length(cases), "cases: the -mfma build gives the C++ API's bits in both numerics\n")
