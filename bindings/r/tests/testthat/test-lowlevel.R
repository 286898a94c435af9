# The ten library functions, called by name as any .C host calls them.

test_that("index_of reads a pattern as a base-K number", {
  index <- function(p) .C("index_of_value", 3L, length(p), as.integer(p), value = 0L)$value
  expect_identical(index(c(2, 0, 1)), 19L)
  expect_identical(vapply(list(c(0, 0, 0), c(1, 1, 1), c(2, 2, 2)), index, 0L), c(0L, 13L, 26L))
  # The plain routine is callable too; .C returns its arguments, not its value.
  out <- .C("index_of", 3L, 3L, c(2L, 0L, 1L))
  expect_identical(out[[3]], c(2L, 0L, 1L))
})

test_that("registration checks argument types", {
  expect_error(.C("index_of", 3, 3L, c(2L, 0L, 1L)), "type")
  expect_error(.C("prod_of_value", 1L, 3L, 2L, 1L, 2L, c(0L, 0L), 1:2, rep(0, 6), rep(1, 6), 0),
               "type")
})

test_that("the pattern density is the product of normal densities", {
  x <- three_groups()
  p <- exlatent_start(x, 3, NULL)
  mu <- as.double(t(p$mu)); sigma2 <- as.double(t(p$sigma2)); xs <- as.double(t(x))
  pattern <- c(2L, 0L)
  got <- .C("prod_of_value", nrow(x), 3L, 2L, 5L, 2L, pattern, xs, mu, sigma2, value = 0)$value
  expected <- 1
  for (j in 1:2) {
    xv <- x[5, j]; m <- mu[(j - 1) * 3 + pattern[j] + 1]; v <- sigma2[(j - 1) * 3 + pattern[j] + 1]
    e <- exp(-((((xv - m) * 0.5) * (xv - m)) / v))
    expected <- if (j == 1) e / sqrt(v * 6.2831853) else (e * expected) / sqrt(v * 6.2831853)
  }
  expect_identical(got, expected)
})

test_that("the likelihood parts add up to the fit's starting log-likelihood", {
  x <- three_groups()
  p <- exlatent_start(x, 3, NULL)
  mu <- as.double(t(p$mu)); sigma2 <- as.double(t(p$sigma2)); xs <- as.double(t(x))
  n <- nrow(x)
  loglik <- 0
  for (s in seq_len(n)) {
    diagonal <- .C("fkeltpart1_k_value", n, 3L, 2L, s, p$pi_diag, p$delta, xs, mu, sigma2,
                   value = 0)$value
    part <- .C("nest_of_fkeltpart2_k_value", n, 3L, 2L, s, 1L, pattern = integer(2), xs, mu,
               sigma2, value = 0)
    expect_identical(part$pattern, c(2L, 2L))
    loglik <- loglik + log(diagonal + p$delta * part$value)
  }
  fit <- capped(exlatent_fit(numerics = "exact", x, signs = NULL, start = p, max_iter = 0))
  expect_identical(fit$loglik_history[1], loglik)
})

test_that("posterior rows with the diagonal correction give the first posterior table", {
  x <- three_groups()
  p <- exlatent_start(x, 3, NULL)
  mu <- as.double(t(p$mu)); sigma2 <- as.double(t(p$sigma2)); xs <- as.double(t(x))
  n <- nrow(x)
  ez <- double(n * 9)
  for (s in seq_len(n)) {
    ez <- .C("nest_ez_k", n, 3L, 2L, s, 1L, integer(2), ez = ez, p$pi_diag, p$delta, xs, mu,
             sigma2)$ez
    lik <- .C("fkeltpart1_k_value", n, 3L, 2L, s, p$pi_diag, p$delta, xs, mu, sigma2,
              value = 0)$value +
      p$delta * .C("nest_of_fkeltpart2_k_value", n, 3L, 2L, s, 1L, integer(2), xs, mu, sigma2,
                   value = 0)$value
    for (k in 0:2) {
      d <- .C("prod_of_value", n, 3L, 2L, s, 2L, c(k, k), xs, mu, sigma2, value = 0)$value
      ez[(s - 1) * 9 + k * 4 + 1] <- d * p$pi_diag[k + 1] / lik
    }
  }
  first <- capped(exlatent_fit(numerics = "exact", x, signs = NULL, start = p, max_iter = 1, keep_posterior = TRUE))
  expect_identical(matrix(ez, n, 9, byrow = TRUE), unname(predict(first, type = "posterior")))
})

test_that("the cell sums add a posterior row's entries in class order", {
  x <- three_groups()
  p <- exlatent_start(x, 3, NULL)
  mu <- as.double(t(p$mu)); sigma2 <- as.double(t(p$sigma2)); xs <- as.double(t(x))
  ez <- as.double(t(predict(capped(exlatent_fit(numerics = "exact", x, signs = NULL, start = p, max_iter = 1, keep_posterior = TRUE)), type = "posterior")))
  n <- nrow(x)
  # Subject 3, dimension 2 held at class 1: the patterns (k, 1).
  cell <- function(name) .C(name, n, 3L, 2L, 3L, 1L, 2L, 1L, integer(2), ez, p$pi_diag, xs, mu,
                            sigma2, value = 0)$value
  e <- ez[2 * 9 + c(1, 4, 7) + 1]
  xv <- x[3, 2]
  d <- xv - mu[3 + 2]
  expect_identical(cell("nest_of_mu_jj_den_k_value"), (e[1] + e[2]) + e[3])
  expect_identical(cell("nest_of_mu_jj_num_k_value"), (e[1] * xv + e[2] * xv) + e[3] * xv)
  expect_identical(cell("nest_of_sigma_jj_num_k_value"),
                   ((e[1] * d) * d + (e[2] * d) * d) + (e[3] * d) * d)
})

test_that("a driver call outside the preconditions is rejected through converged", {
  out <- .C("em_zorn_kelt_exchange", 5L, 1L, 2L, 1L, integer(2), double(5), 1, 0, double(10),
            double(2), c(1, 1), 0, 1e-8, 0L, integer(2), 10L, converged = 7L)
  expect_identical(out$converged, -1L)
})
