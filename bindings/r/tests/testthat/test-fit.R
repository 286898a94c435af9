cases <- list(
  # order, classes, signs, dimensions, iteration cap
  list("e", 3, c(-1, 0, 1), 2, 300),
  list("e", 3, NULL, 2, 12),
  list("m", 3, c(-1, 0, 1), 2, 300),
  list("m", 3, NULL, 3, 8),
  list("e", 2, c(-1, 1), 3, 12))

test_that("exlatent_fit equals the C++ API's fit bit for bit, in both numerics", {
  skip_without_host()
  for (case in cases) {
    order <- case[[1]]; classes <- case[[2]]; signs <- case[[3]]; max_iter <- case[[5]]
    x <- three_groups(n_dim = case[[4]])
    codes <- sign_matrix(signs, ncol(x))
    start <- if (order == "m") explicit_start(x, classes, signs, order) else NULL
    # The host starts where the library's default_start does (exlatent_start),
    # under the N(0, 1) null.
    initial <- start %||% exlatent_start(x, classes, if (is.null(signs)) "none" else signs)
    exact <- capped(exlatent_fit(x, classes, if (is.null(signs)) "none" else signs,
                                 numerics = "exact", order = order, start = initial,
                                 max_iter = max_iter, keep_posterior = TRUE))
    ref <- host_fit("api", x, classes, order, codes, start, max_iter = max_iter)
    expect_same_fit(exact, ref)
    expect_identical(exact$iterations, ref$iterations)

    factorised <- capped(exlatent_fit(x, classes, if (is.null(signs)) "none" else signs,
                                      order = order, null = "theoretical",
                                      start = exlatent_start(x, classes, if (is.null(signs)) "none" else signs),
                                      max_iter = max_iter))
    ref <- host_fit("api-factorised", x, classes, order, codes, NULL, max_iter = max_iter)
    expect_same_fit(factorised, ref, table = FALSE)
    expect_identical(factorised$iterations, ref$iterations)
  }
})

test_that("the trace of exact numerics is the exported driver's, byte for byte", {
  skip_without_host()
  for (case in cases) {
    order <- case[[1]]; classes <- case[[2]]; signs <- case[[3]]; max_iter <- case[[5]]
    x <- three_groups(n_dim = case[[4]])
    start <- explicit_start(x, classes, signs, order)
    ref <- host_fit("driver", x, classes, order, sign_matrix(signs, ncol(x)), start,
                    max_iter = max_iter)
    printed <- rscript_stdout(
      "invisible(suppressWarnings(exlatent_fit(data$x, data$classes, data$signs, numerics = 'exact',
                                    order = data$order, start = data$start,
                                    max_iter = data$max_iter, trace = TRUE)))",
      list(x = x, classes = classes, signs = if (is.null(signs)) "none" else signs,
           order = order, start = start, max_iter = max_iter))
    expect_gt(length(printed), 0)
    expect_identical(printed, ref$stdout)
    fit <- capped(exlatent_fit(x, classes, if (is.null(signs)) "none" else signs,
                               numerics = "exact", order = order, start = start,
                               max_iter = max_iter, keep_posterior = TRUE))
    expect_same_fit(fit, ref)
  }
})

test_that("the drivers called by name through .C give the same fit and trace", {
  skip_without_host()
  x <- three_groups()
  start <- explicit_start(x, 3, c(-1, 0, 1), "e")
  ref <- host_fit("driver", x, 3, "e", sign_matrix(c(-1, 0, 1), 2), start, max_iter = 40)
  code <- "
    x <- data$x; s <- data$start
    out <- .C('em_zorn_kelt_exchange', nrow(x), 3L, ncol(x), 1L, integer(ncol(x)),
              ez = double(nrow(x) * 9), pi_diag = s$pi_diag, delta = s$delta,
              as.double(t(x)), mu = as.double(t(s$mu)), sigma2 = as.double(t(s$sigma2)),
              loglik = 0, 1e-8, 1L, as.integer(t(data$codes)), 40L, converged = 0L)
    saveRDS(out, data$result)"
  result <- tempfile(fileext = ".rds")
  printed <- rscript_stdout(code, list(x = x, start = start, codes = sign_matrix(c(-1, 0, 1), 2),
                                       result = result))
  expect_identical(printed, ref$stdout)
  out <- readRDS(result)
  expect_identical(out$mu, as.double(t(ref$mu)))
  expect_identical(out$ez, as.double(t(ref$posterior)))
  expect_identical(out$loglik, ref$loglik)
  expect_identical(out$converged, ref$converged)
})

test_that("a fit without trace prints nothing; with it, one line per pass in factorised numerics", {
  x <- three_groups()
  expect_silent(exlatent_fit(x, numerics = "exact"))
  expect_silent(exlatent_fit(x))
  lines <- capture.output(fit <- capped(exlatent_fit(x, max_iter = 3, tol = 0, trace = TRUE)))
  expect_identical(lines, sprintf("iteration %d  log-likelihood %.10g", 0:3, fit$loglik_history))
})

test_that("data frames, integer matrices and matrices give the same fit", {
  x <- three_groups()
  m <- exlatent_fit(x)
  d <- exlatent_fit(as.data.frame(x))
  expect_identical(unname(d$mu), unname(m$mu))
  expect_identical(d$loglik_history, m$loglik_history)
  xi <- round(x * 10)
  storage.mode(xi) <- "integer"
  expect_identical(capped(exlatent_fit(xi, max_iter = 5))$mu,
                   capped(exlatent_fit(xi * 1.0, max_iter = 5))$mu)
})

test_that("the thread count changes no bit, in either numerics", {
  x <- three_groups(n_per_group = 100, n_dim = 3)
  for (numerics in c("exact", "factorised")) {
    one <- capped(exlatent_fit(x, numerics = numerics, max_iter = 30, threads = 1))
    for (threads in c(0, 3, 64)) {
      many <- capped(exlatent_fit(x, numerics = numerics, max_iter = 30, threads = threads))
      expect_identical(many$loglik_history, one$loglik_history)
      expect_identical(many$diagonal, one$diagonal)
      expect_identical(many$mu, one$mu)
    }
  }
})

test_that("under R CMD check's core limit the automatic count is at most 2", {
  x <- three_groups(n_per_group = 400)
  withr::local_envvar(c("_R_CHECK_LIMIT_CORES_" = "TRUE"))
  expect_lte(exlatent_fit(x)$threads, 2L)
  withr::local_envvar(c("_R_CHECK_LIMIT_CORES_" = "false"))
  expect_identical(exlatent_fit(x, threads = 3)$threads, 3L)
})

test_that("exlatent_start is the C++ API's default start, and exact order m starts from its posterior", {
  skip_without_host()
  x <- three_groups()
  start <- exlatent_start(x)
  zero <- host_fit("api", x, 3, "e", sign_matrix(c(-1, 0, 1), 2), NULL, max_iter = 0)
  expect_identical(unname(start$mu), zero$mu)
  expect_identical(unname(start$sigma2), zero$sigma2)
  expect_identical(unname(start$pi_diag), zero$pi_diag)
  expect_identical(start$delta, zero$delta)
  m <- capped(exlatent_fit(x, numerics = "exact", order = "m", max_iter = 3, keep_posterior = TRUE,
                           start = start))
  first <- capped(exlatent_fit(x, numerics = "exact", start = start, max_iter = 1,
                               keep_posterior = TRUE))
  explicit <- capped(exlatent_fit(x, numerics = "exact", order = "m", max_iter = 3,
                                  keep_posterior = TRUE,
                                  start = c(start, list(posterior = unname(predict(first, type = "posterior"))))))
  expect_identical(predict(m, type = "posterior"), predict(explicit, type = "posterior"))
})

test_that("several starts keep the best, reproducibly from the seed", {
  x <- three_groups(n_per_group = 30, n_dim = 3)
  a <- exlatent_fit(x, starts = 4, seed = 11)
  b <- exlatent_fit(x, starts = 4, seed = 11)
  expect_identical(a$loglik_history, b$loglik_history)
  expect_identical(nrow(a$starts), 4L)
  expect_identical(a$loglik, max(a$starts$loglik))
  set.seed(5); c1 <- exlatent_fit(x, starts = 3)
  set.seed(5); c2 <- exlatent_fit(x, starts = 3)
  expect_identical(c1$seed, c2$seed)
  expect_identical(c1$loglik, c2$loglik)
})

test_that("any even K fits with the default signs, which are none", {
  x <- three_groups(n_dim = 3)
  for (k in c(2, 4)) {
    fit <- capped(exlatent_fit(x, classes = k))
    expect_null(fit$sign_codes)
    expect_length(fit$pi_diag, k)
  }
  expect_identical(exlatent_fit(x)$sign_codes, sign_matrix(c(-1, 0, 1), 3))
})

test_that("a fit stopped by its cap warns and says so", {
  x <- three_groups()
  expect_warning(fit <- exlatent_fit(x, max_iter = 2, tol = 0), class = "exlatent_convergence_warning")
  expect_false(fit$converged)
  expect_identical(fit$ending, "iteration cap")
  expect_identical(fit$iterations, 2L)
})

test_that("classes and patterns carry the library's names, whatever the class order", {
  x <- three_groups(n_dim = 3)
  fit <- exlatent_fit(x)
  expect_identical(names(fit$pi_diag), c("down", "null", "up"))
  expect_identical(colnames(fit$mu), c("down", "null", "up"))
  expect_true(all(grepl("^(down|null|up)(\\.(down|null|up)){2}$", predict(fit))))
  five <- capped(exlatent_fit(x, classes = 5, max_iter = 20))
  expect_identical(five$sign_codes[1, ], c(-1L, -1L, 0L, 1L, 1L))
  expect_setequal(names(five$pi_diag), c("strong_down", "down", "null", "up", "strong_up"))
  # The two classes of one sign are named by their means, whatever their
  # place among the classes.
  for (code in c(-1L, 1L)) {
    same <- which(five$sign_codes[1, ] == code)
    by_mean <- names(five$pi_diag)[same][order(colMeans(five$mu[, same]))]
    expect_identical(by_mean, if (code < 0) c("strong_down", "down") else c("up", "strong_up"))
  }
  expect_identical(names(five$pi_diag)[five$sign_codes[1, ] == 0L], "null")
  # Without codes, names follow the means: a start with the classes listed
  # in another order names the same classes alike.
  free <- exlatent_fit(x, signs = "none")
  start <- exlatent_start(x, signs = "none")
  swapped <- lapply(start[c("mu", "sigma2")], function(m) m[, 3:1])
  again <- exlatent_fit(x, signs = "none", start = c(start["pi_diag"], start["nondiagonal_mass"], swapped,
                                                     list(delta = start$delta)))
  expect_identical(sort(names(again$pi_diag)), sort(names(free$pi_diag)))
  expect_equal(unname(again$mu[, names(free$pi_diag)]), unname(free$mu), tolerance = 1e-6)
})
