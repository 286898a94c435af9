test_that("logLik, AIC and BIC count the free parameters", {
  x <- three_groups()
  fit <- exlatent_fit(numerics = "exact", x)
  ll <- logLik(fit)
  # Three weights and two per cell, less the two of each code-0 cell.
  expect_identical(attr(ll, "df"), 3L + 2L * (6L - 2L))
  expect_identical(attr(ll, "nobs"), nrow(x))
  expect_identical(AIC(fit), -2 * fit$loglik + 2 * 11)
  expect_identical(BIC(fit), -2 * fit$loglik + log(nrow(x)) * 11)
  expect_identical(attr(logLik(exlatent_fit(numerics = "exact", x, signs = NULL, max_iter = 5)), "df"), 15L)
})

test_that("coef, posterior and predict describe the fit", {
  x <- three_groups()
  colnames(x) <- c("study_a", "study_b")
  fit <- exlatent_fit(numerics = "exact", x)
  cf <- coef(fit)
  expect_length(cf, 3 + 1 + 12)
  expect_identical(cf[["mu:study_b:class3"]], fit$mu["study_b", "class3"])
  expect_identical(cf[["delta"]], fit$delta)
  expect_identical(dim(posterior(fit)), c(nrow(x), 9L))
  expect_identical(colnames(posterior(fit))[c(1, 2, 4, 9)], c("1.1", "1.2", "2.1", "3.3"))
  expect_identical(diagonal_posterior(fit), predict(fit, type = "diagonal"))
  expect_identical(unname(diagonal_posterior(fit)), unname(posterior(fit)[, c(1, 5, 9)]))
  best <- predict(fit, type = "pattern")
  expect_identical(colnames(best), colnames(x))
  index <- (best[, 1] - 1) * 3 + best[, 2]
  expect_equal(unname(index), max.col(posterior(fit), ties.method = "first"))
  expect_gt(mean(best[1:12, ] == 1), 0.7)
  expect_gt(mean(best[25:36, ] == 3), 0.7)
})

test_that("print, summary and plot run on a fit", {
  fit <- exlatent_fit(numerics = "exact", three_groups(n_dim = 3), max_iter = 50)
  expect_output(print(fit), "Exchangeable latent-class fit: 40 subjects, 3 dimensions")
  s <- summary(fit)
  expect_equal(sum(s$expected), 40)
  expect_output(print(s), "Expected subjects per diagonal pattern")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, which = "densities"))
})

test_that("predict with newdata computes the expectation step under the fitted values", {
  x <- three_groups()
  start <- exlatent_start(x, 3, NULL)
  at_start <- exlatent_fit(numerics = "exact", x, signs = NULL, start = start, max_iter = 0)
  first <- exlatent_fit(numerics = "exact", x, signs = NULL, start = start, max_iter = 1)
  expect_identical(predict(at_start, newdata = x), posterior(first))
  expect_identical(unname(predict(at_start, newdata = x[5:9, ], type = "diagonal")),
                   unname(diagonal_posterior(first)[5:9, ]))
  expect_error(predict(first, newdata = cbind(x, x)), "newdata has 4 column.*2 dimensions")
  expect_error(predict(first, newdata = rbind(x[1:3, ], c(1e6, 1e6))),
               "likelihood of subject 4 is 0")
})
