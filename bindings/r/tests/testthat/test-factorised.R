test_that("factorised numerics agree with exact ones to rounding", {
  for (case in list(list("e", c(-1, 0, 1), 2), list("e", "none", 3), list("m", c(-1, 0, 1), 3))) {
    order <- case[[1]]; signs <- case[[2]]
    x <- three_groups(n_per_group = 60, n_dim = case[[3]])
    exact <- capped(exlatent_fit(x, 3, signs, numerics = "exact", order = order, max_iter = 30, tol = 0))
    fact <- capped(exlatent_fit(x, 3, signs, order = order, null = "theoretical", max_iter = 30, tol = 0))
    expect_identical(fact$numerics, "factorised")
    expect_equal(fact$mu, exact$mu, tolerance = 1e-10)
    expect_equal(fact$sigma2, exact$sigma2, tolerance = 1e-10)
    expect_equal(fact$pi_diag, exact$pi_diag, tolerance = 1e-10)
    expect_equal(fact$loglik_history, exact$loglik_history, tolerance = 1e-10)
    expect_equal(fact$nondiagonal_mass, fact$delta * (3^case[[3]] - 3), tolerance = 1e-12)
  }
})

test_that("missing cells are integrated out and their subjects still answered", {
  x <- three_groups(n_dim = 3)
  colnames(x) <- c("liver", "lung", "heart")
  x[cbind(c(1, 6, 31), c(2, 3, 1))] <- NA
  fit <- exlatent_fit(x, keep_posterior = TRUE)
  marginals <- predict(fit, type = "marginals")
  expect_identical(dim(marginals), c(nrow(x), 9L))
  for (j in 1:3) {
    expect_equal(unname(rowSums(marginals[, (j - 1) * 3 + 1:3])), rep(1, nrow(x)), tolerance = 1e-12)
  }
  expect_false(anyNA(predict(fit, type = "diagonal")))
  expect_identical(summary(fit)$missing, 3L)
  expect_output(print(summary(fit)), "3 missing cells")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, which = "densities"))
})

test_that("a fit at 700 dimensions runs on the mass where delta underflows", {
  set.seed(3)
  classes <- sample(1:3, 120, replace = TRUE, prob = c(0.2, 0.6, 0.2))
  x <- c(-3, 0, 3)[classes] + matrix(rnorm(120 * 700), 120, 700)
  x[runif(length(x)) < 0.05] <- NA
  fit <- capped(exlatent_fit(x, max_iter = 10))
  expect_identical(fit$delta, 0)
  expect_gt(fit$nondiagonal_mass, 0)
  expect_true(is.finite(fit$log10_delta))
  expect_null(fit$posterior)
  expect_error(predict(fit, type = "posterior"), "keep_posterior = TRUE")
  best <- predict(fit, type = "classes")
  expect_gt(mean(apply(best == names(fit$pi_diag)[classes], 1, all)), 0.95)
  again <- capped(exlatent_fit(x, start = fit, max_iter = 0))
  expect_identical(again$loglik, fit$loglik)
})

test_that("a product background fits its weights and wins on BIC under partial sharing", {
  set.seed(21)
  n_subj <- 600; n_dim <- 12
  diagonal <- runif(n_subj) < 0.75
  classes <- matrix(sample(1:3, n_subj * n_dim, replace = TRUE, prob = c(0.08, 0.8, 0.12)), n_subj)
  classes[diagonal, ] <- sample(1:3, sum(diagonal), replace = TRUE, prob = c(0.15, 0.7, 0.15))
  x <- matrix(c(-3, 0, 3)[classes], n_subj) + matrix(rnorm(n_subj * n_dim), n_subj)
  # One start for all three: the default start is chosen under each prior.
  start <- exlatent_start(x)
  uniform <- exlatent_fit(x, max_iter = 300, start = start)
  product <- exlatent_fit(x, max_iter = 300, background = "product", start = start)
  expect_null(uniform$background_weights)
  w <- product$background_weights
  expect_length(w, 3)
  expect_true(all(w > 0))
  expect_equal(sum(w), 1, tolerance = 1e-12)
  expect_gt(w[[2]], 0.6)
  expect_identical(product$n_free, uniform$n_free + 2L)
  expect_lt(product$bic, uniform$bic)
  again <- capped(exlatent_fit(x, start = product, max_iter = 0, background = "product"))
  expect_identical(again$loglik, product$loglik)
  # Both priors: each one's fit reported, the lower BIC kept.
  both <- exlatent_fit(x, max_iter = 300, background = "both", start = start)
  expect_identical(both$background, "product")
  expect_identical(both$backgrounds$background, c("uniform", "product"))
  expect_identical(both$backgrounds$loglik, c(uniform$loglik, product$loglik))
  expect_identical(both$backgrounds$bic, c(uniform$bic, product$bic))
  expect_identical(both$background_weights, product$background_weights)
  expect_identical(uniform$background, "uniform")
  expect_null(uniform$backgrounds)
})

test_that("fourteen dimensions fit without a posterior table", {
  skip_on_cran()
  set.seed(14)
  n_subj <- 3000
  concordant <- sample(1:3, n_subj, replace = TRUE, prob = c(0.1, 0.8, 0.1))
  x <- c(-3, 0, 3)[concordant] + matrix(rnorm(n_subj * 14), n_subj, 14)
  # 3^14 patterns: a table would be 3000 x 4782969 doubles (115 GB).
  fit <- exlatent_fit(x)
  expect_null(fit$posterior)
  expect_true(fit$converged)
  agree <- predict(fit, type = "classes") == names(fit$pi_diag)[concordant]
  expect_gt(mean(apply(agree, 1, all)), 0.95)
  expect_identical(dim(predict(fit, type = "marginals")), c(3000L, 42L))
  expect_error(exlatent_fit(x, keep_posterior = TRUE), "table", class = "exlatent_resource_error")
})
