cases <- list(
  # order, classes, signs, dimensions, iteration cap
  list("e", 3, c(-1, 0, 1), 2, 300),
  list("e", 3, NULL, 2, 12),
  list("m", 3, c(-1, 0, 1), 2, 300),
  list("m", 3, NULL, 3, 8),
  list("e", 2, c(-1, 1), 3, 12))

test_that("exlatent_fit equals the C++ API's fit bit for bit", {
  skip_without_host()
  for (case in cases) {
    order <- case[[1]]; classes <- case[[2]]; signs <- case[[3]]; max_iter <- case[[5]]
    x <- three_groups(n_dim = case[[4]])
    start <- if (order == "m") explicit_start(x, classes, signs, order) else NULL
    fit <- exlatent_fit(numerics = "exact", x, classes, signs, order, start, max_iter = max_iter)
    ref <- host_fit("api", x, classes, order, sign_matrix(signs, ncol(x)), start,
                    max_iter = max_iter)
    expect_same_fit(fit, ref)
    expect_identical(fit$loglik_history, ref$history)
    expect_identical(fit$iterations, ref$iterations)
  }
})

test_that("the trace printed through .C is the exported driver's, byte for byte", {
  skip_without_host()
  for (case in cases) {
    order <- case[[1]]; classes <- case[[2]]; signs <- case[[3]]; max_iter <- case[[5]]
    x <- three_groups(n_dim = case[[4]])
    start <- explicit_start(x, classes, signs, order)
    ref <- host_fit("driver", x, classes, order, sign_matrix(signs, ncol(x)), start,
                    max_iter = max_iter)
    printed <- rscript_stdout(
      "invisible(exlatent_fit(numerics = 'exact', data$x, data$classes, data$signs, data$order, data$start,
                              max_iter = data$max_iter, trace = TRUE))",
      list(x = x, classes = classes, signs = signs, order = order, start = start,
           max_iter = max_iter))
    expect_gt(length(printed), 0)
    expect_identical(printed, ref$stdout)
    fit <- exlatent_fit(numerics = "exact", x, classes, signs, order, start, max_iter = max_iter)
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

test_that("a fit without trace prints nothing", {
  skip_without_host()
  x <- three_groups()
  printed <- rscript_stdout("invisible(exlatent_fit(numerics = 'exact', data, max_iter = 30))", x)
  expect_length(printed, 0)
})

test_that("data frames, integer matrices and matrices give the same fit", {
  x <- three_groups()
  m <- exlatent_fit(numerics = "exact", x, max_iter = 20)
  d <- exlatent_fit(numerics = "exact", as.data.frame(x), max_iter = 20)
  expect_identical(unname(posterior(d)), unname(posterior(m)))
  expect_identical(unname(d$mu), unname(m$mu))
  xi <- round(x * 10)
  storage.mode(xi) <- "integer"
  expect_identical(exlatent_fit(numerics = "exact", xi, max_iter = 5)$mu, exlatent_fit(numerics = "exact", xi * 1.0, max_iter = 5)$mu)
})

test_that("the thread count changes no bit: automatic, a few, far more than the CPUs", {
  x <- three_groups(n_dim = 3)
  one <- exlatent_fit(numerics = "exact", x, max_iter = 30, threads = 1)
  for (threads in c(0, 3, 64)) {
    many <- exlatent_fit(numerics = "exact", x, max_iter = 30, threads = threads)
    expect_identical(many$loglik_history, one$loglik_history)
    expect_identical(posterior(many), posterior(one))
    expect_identical(many$mu, one$mu)
  }
})

test_that("the default start is the C++ API's, and order m starts from its posterior", {
  skip_without_host()
  x <- three_groups()
  start <- exlatent_start(x)
  zero <- host_fit("api", x, 3, "e", sign_matrix(c(-1, 0, 1), 2), NULL, max_iter = 0)
  expect_identical(unname(start$mu), zero$mu)
  expect_identical(unname(start$sigma2), zero$sigma2)
  expect_identical(start$pi_diag, zero$pi_diag)
  expect_identical(start$delta, zero$delta)
  m <- exlatent_fit(numerics = "exact", x, order = "m", max_iter = 3)
  first <- exlatent_fit(numerics = "exact", x, start = start, max_iter = 1)
  explicit <- exlatent_fit(numerics = "exact", x, order = "m", max_iter = 3,
                           start = c(start, list(posterior = unname(posterior(first)))))
  expect_identical(posterior(m), posterior(explicit))
})

test_that("order m without a start sets out from the first table of an order e fit", {
  x <- three_groups()
  for (signs in list(c(-1, 0, 1), NULL)) {
    p <- exlatent_start(x, 3, signs)
    first <- exlatent_fit(numerics = "exact", x, 3, signs, "e", p, max_iter = 1, tol = 0)
    start <- c(p, list(posterior = unname(first$posterior)))
    by_default <- exlatent_fit(numerics = "exact", x, 3, signs, "m", max_iter = 8)
    explicit <- exlatent_fit(numerics = "exact", x, 3, signs, "m", start, max_iter = 8)
    expect_identical(by_default$posterior, explicit$posterior)
    expect_identical(by_default$loglik_history, explicit$loglik_history)
    expect_identical(by_default$bic, -2 * by_default$loglik + by_default$n_free * log(nrow(x)))
  }
})
