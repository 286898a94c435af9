test_that("factorised numerics agree with exact ones to rounding", {
  for (case in list(list("e", c(-1, 0, 1), 2), list("e", NULL, 3), list("m", c(-1, 0, 1), 3))) {
    order <- case[[1]]; signs <- case[[2]]
    x <- three_groups(n_per_group = 60, n_dim = case[[3]])
    exact <- exlatent_fit(x, 3, signs, order, max_iter = 30, tol = 0, numerics = "exact")
    fact <- exlatent_fit(x, 3, signs, order, max_iter = 30, tol = 0)
    expect_identical(fact$numerics, "factorised")
    expect_equal(fact$mu, exact$mu, tolerance = 1e-10)
    expect_equal(fact$sigma2, exact$sigma2, tolerance = 1e-10)
    expect_equal(fact$pi_diag, exact$pi_diag, tolerance = 1e-10)
    expect_equal(fact$loglik_history, exact$loglik_history, tolerance = 1e-10)
    expect_equal(fact$nondiagonal_mass, fact$delta * (3^case[[3]] - 3), tolerance = 1e-12)
  }
})

test_that("missing cells are integrated out and the marginals are named by the library", {
  x <- three_groups(n_dim = 3)
  colnames(x) <- c("liver", "lung", "heart")
  x[cbind(c(1, 6, 31), c(2, 3, 1))] <- NA
  fit <- exlatent_fit(x, max_iter = 50, marginals = TRUE)
  expect_identical(dim(fit$marginals), c(nrow(x), 9L))
  expect_identical(colnames(fit$marginals)[1:4], c("liver:0", "liver:1", "liver:2", "lung:0"))
  for (j in 1:3) {
    expect_equal(unname(rowSums(fit$marginals[, (j - 1) * 3 + 1:3])), rep(1, nrow(x)),
                 tolerance = 1e-12)
  }
  # The marginals are the table's sums over the other dimensions.
  table <- posterior(fit)
  grid <- pattern_grid_of(3, 3)
  expect_equal(unname(fit$marginals[, "heart:2"]), unname(rowSums(table[, grid[, 3] == 3])),
               tolerance = 1e-12)
  expect_identical(predict(fit, type = "diagonal"), diagonal_posterior(fit))
  expect_identical(dim(predict(fit, type = "pattern")), c(nrow(x), 3L))
  expect_output(print(fit), "Prior mass of the non-diagonal patterns")
  expect_equal(sum(summary(fit)$expected), nrow(x))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, which = "densities"))
  expect_error(exlatent_fit(x, numerics = "exact"),
               "row 31, column 1; numerics = \"factorised\" takes NA as a missing cell")
})

test_that("a fit at 700 dimensions runs on the mass where delta underflows", {
  set.seed(3)
  classes <- sample(1:3, 120, replace = TRUE, prob = c(0.2, 0.6, 0.2))
  x <- c(-3, 0, 3)[classes] + matrix(rnorm(120 * 700), 120, 700)
  x[runif(length(x)) < 0.05] <- NA
  fit <- exlatent_fit(x, max_iter = 10)
  expect_identical(fit$delta, 0)
  expect_gt(fit$nondiagonal_mass, 0)
  expect_true(is.finite(fit$log10_delta))
  expect_null(fit$posterior)
  expect_error(posterior(fit), "holds no posterior table")
  best <- predict(fit, type = "pattern")
  expect_gt(mean(apply(best == classes, 1, all)), 0.95)
  again <- exlatent_fit(x, start = fit, max_iter = 0)
  expect_identical(again$loglik, fit$loglik)
})

test_that("options that need the other numerics are refused", {
  x <- three_groups()
  expect_error(exlatent_fit(x, trace = TRUE), "trace needs numerics = \"exact\"")
  expect_error(exlatent_fit(x, numerics = "exact", background = "product"),
               "needs numerics = \"factorised\"")
  expect_error(exlatent_fit(x, numerics = "exact", marginals = TRUE), "marginals needs")
  expect_error(exlatent_fit(x, numerics = "scaled"), "should be one of")
})
