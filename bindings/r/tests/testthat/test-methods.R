test_that("logLik, AIC and BIC count the free parameters", {
  x <- three_groups()
  fit <- exlatent_fit(x, null = "theoretical")
  ll <- logLik(fit)
  # Three weights and two per cell, less the two of each code-0 cell (the
  # N(0, 1) null); the fitted null frees them.
  expect_identical(attr(logLik(exlatent_fit(x, null = "empirical")), "df"), 3L + 2L * 6L)
  expect_identical(attr(ll, "df"), 3L + 2L * (6L - 2L))
  expect_identical(attr(ll, "nobs"), nrow(x))
  expect_identical(nobs(fit), nrow(x))
  expect_identical(AIC(fit), -2 * fit$loglik + 2 * 11)
  expect_identical(BIC(fit), -2 * fit$loglik + log(nrow(x)) * 11)
  expect_identical(fit$bic, BIC(fit))
  expect_identical(attr(logLik(capped(exlatent_fit(x, signs = "none", max_iter = 5))), "df"), 15L)
  product <- exlatent_fit(x, background = "product", null = "theoretical")
  expect_identical(attr(logLik(product), "df"), 11L + 2L)
})

test_that("predict names patterns and classes alike, and its answers agree with each other", {
  x <- three_groups(n_dim = 3)
  colnames(x) <- c("liver", "lung", "heart")
  rownames(x) <- paste0("s", seq_len(nrow(x)))
  for (numerics in c("exact", "factorised")) {
    fit <- exlatent_fit(x, numerics = numerics, keep_posterior = TRUE)
    classes <- predict(fit, type = "classes")
    expect_identical(dimnames(classes), list(rownames(x), colnames(x)))
    expect_identical(predict(fit), apply(classes, 1, paste, collapse = "."))
    expect_true(all(classes %in% names(fit$pi_diag)))
    diagonal <- predict(fit, type = "diagonal")
    expect_identical(colnames(diagonal), c(names(fit$pi_diag), "nondiagonal"))
    expect_equal(unname(rowSums(diagonal)), rep(1, nrow(x)), tolerance = 1e-12)
    expect_identical(fitted(fit), diagonal)
    # The fit's answers are those of its table (exact numerics: the last
    # iteration's; factorised: at the fitted parameters).
    table <- predict(fit, type = "posterior")
    expect_identical(dim(table), c(nrow(x), 27L))
    # The diagonal pattern of class k has index k * (1 + K + K^2).
    expect_equal(unname(table[, 1 + (0:2) * 13]), unname(diagonal[, 1:3]), tolerance = 1e-12)
    expect_identical(unname(predict(fit)), colnames(table)[max.col(table, ties.method = "first")])
    # Answers for new data, and the per-dimension posteriors, are at the
    # fitted parameters.
    now <- predict(fit, newdata = x, type = "posterior")
    expect_identical(colnames(now), colnames(table))
    expect_equal(unname(predict(fit, newdata = x, type = "diagonal")[, 1:3]),
                 unname(now[, 1 + (0:2) * 13]), tolerance = 1e-12)
    marginals <- predict(fit, type = "marginals")
    expect_identical(colnames(marginals)[1:4], c(paste0("liver:", 0:2), "lung:0"))
    grid <- pattern_grid_of(3, 3)
    expect_equal(unname(marginals[, "heart:2"]), unname(rowSums(now[, grid[, 3] == 3])),
                 tolerance = 1e-10)
    expect_identical(predict(fit, newdata = x[5:9, ]), predict(fit, newdata = x)[5:9])
    expect_equal(sum(predict(fit, type = "loglik")), fit$loglik, tolerance = 1e-10)
  }
})

test_that("coef, as.data.frame, print, summary and plot describe the fit", {
  x <- three_groups()
  colnames(x) <- c("study_a", "study_b")
  fit <- exlatent_fit(x)
  cf <- coef(fit)
  expect_length(cf, 3 + 1 + 12)
  expect_identical(cf[[paste0("mu:study_b:", names(fit$pi_diag)[3])]], fit$mu["study_b", 3])
  expect_identical(cf[["nondiagonal_mass"]], fit$nondiagonal_mass)
  d <- as.data.frame(fit)
  expect_identical(names(d), c("subject", "pattern", "posterior",
                               paste0("diagonal_", c(names(fit$pi_diag), "nondiagonal"))))
  expect_identical(d$pattern, unname(predict(fit)))
  expect_identical(nrow(d), nrow(x))
  expect_output(print(fit), "Exchangeable latent-class fit: 40 subjects, 2 dimensions, 3 classes")
  s <- summary(fit)
  expect_equal(sum(s$expected), 40)
  expect_output(print(s), "Expected subjects per diagonal pattern")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, which = "densities"))
})

test_that("simulate draws from the fitted model, reproducibly from its seed", {
  x <- three_groups()
  fit <- exlatent_fit(x)
  a <- simulate(fit, seed = 9)
  b <- simulate(fit, seed = 9)
  expect_identical(a, b)
  expect_identical(dim(a), dim(x))
  expect_identical(attr(a, "seed"), 9)
  table <- predict(exlatent_fit(x, keep_posterior = TRUE), type = "posterior")
  expect_true(all(attr(a, "pattern") %in% colnames(table)))
  several <- simulate(fit, nsim = 2, seed = 9, n = 500)
  expect_length(several, 2)
  expect_identical(dim(several[[2]]), c(500L, 2L))
  expect_false(identical(several[[1]], several[[2]]))
  set.seed(1); c1 <- simulate(fit)
  set.seed(1); c2 <- simulate(fit)
  expect_identical(c1, c2)
  # A fit to a large draw finds the parameters again.
  big <- simulate(fit, n = 4000, seed = 2)
  again <- exlatent_fit(big, start = fit)
  expect_equal(unname(again$mu), unname(fit$mu), tolerance = 0.1)
})
