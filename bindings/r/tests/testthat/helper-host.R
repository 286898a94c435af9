# Runs a fit in the plain C++ test host (bindings/testing/fit_host.cpp) and
# reads its results, for bit-for-bit comparisons. Tests that need it skip
# when EXLATENT_FIT_HOST is not set (outside ctest).

skip_without_host <- function() {
  if (!nzchar(Sys.getenv("EXLATENT_FIT_HOST"))) skip("EXLATENT_FIT_HOST is not set")
}

# mode "api": exlatent::fit with exact numerics (default start when start is
# NULL); "api-factorised": the same with factorised numerics (no table);
# "driver": the exported driver of libexlatent.so, found by name.
host_fit <- function(mode, x, classes, order = "e", signs = NULL, start = NULL,
                     max_iter = 500, tol = 1e-8) {
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  n_pattern <- as.integer(floor(classes^n_dim))
  codes <- if (is.null(signs)) integer(n_dim * classes) else as.integer(t(signs))
  dir <- tempfile("host")
  dir.create(dir)
  case <- file.path(dir, "case.bin")
  out <- file.path(dir, "out.bin")
  con <- file(case, "wb")
  writeBin(as.integer(c(order == "m", n_subj, classes, n_dim, !is.null(signs), max_iter,
                        !is.null(start))), con, size = 4)
  writeBin(as.double(tol), con)
  writeBin(as.double(t(x)), con)
  writeBin(codes, con, size = 4)
  if (!is.null(start)) {
    writeBin(as.double(c(start$pi_diag, start$delta, t(start$mu), t(start$sigma2))), con)
    if (order == "m") writeBin(as.double(t(start$posterior)), con)
  }
  close(con)
  stdout_file <- file.path(dir, "stdout")
  args <- if (mode != "driver") c(mode, case, out)
          else c("driver", Sys.getenv("EXLATENT_LIBRARY"), case, out)
  status <- system2(Sys.getenv("EXLATENT_FIT_HOST"), shQuote(args), stdout = stdout_file)
  if (status != 0) stop("the test host failed")

  con <- file(out, "rb")
  on.exit(close(con))
  ints <- readBin(con, "integer", 3, size = 4)
  reals <- function(n) readBin(con, "double", n)
  cells <- function(v) matrix(v, n_dim, classes, byrow = TRUE)
  list(converged = ints[1], iterations = ints[2], loglik = reals(1), history = reals(ints[3]),
       pi_diag = reals(classes), delta = reals(1), mu = cells(reals(n_dim * classes)),
       sigma2 = cells(reals(n_dim * classes)),
       posterior = matrix(reals(n_subj * n_pattern), n_subj, n_pattern, byrow = TRUE),
       stdout = readBin(stdout_file, "raw", file.size(stdout_file)))
}

expect_same_fit <- function(fit, ref, table = TRUE) {
  expect_identical(unname(fit$pi_diag), ref$pi_diag)
  expect_identical(fit$delta, ref$delta)
  expect_identical(unname(fit$mu), ref$mu)
  expect_identical(unname(fit$sigma2), ref$sigma2)
  if (table) expect_identical(unname(predict(fit, type = "posterior")), ref$posterior)
  expect_identical(fit$loglik, ref$loglik)
  if (length(ref$history) > 0) expect_identical(fit$loglik_history, ref$history)
  expect_identical(fit$converged, ref$converged == 1L)
}

# The standard output of R code run in a child Rscript: C-level output does
# not pass through sink(), so the bytes are taken from the child's stdout.
rscript_stdout <- function(code, data) {
  dir <- tempfile("child")
  dir.create(dir)
  saveRDS(data, file.path(dir, "data.rds"))
  script <- file.path(dir, "script.R")
  writeLines(c("suppressMessages(library(exlatent))",
               sprintf("data <- readRDS(%s)", deparse(file.path(dir, "data.rds"))),
               code), script)
  stdout_file <- file.path(dir, "stdout")
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, shQuote(script), stdout = stdout_file)
  if (status != 0) stop("the child Rscript failed")
  readBin(stdout_file, "raw", file.size(stdout_file))
}
