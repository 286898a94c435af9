# An interrupt (Ctrl-C, SIGINT) during a fit ends it at the next likelihood
# pass and comes back as R's own interrupt condition; R stays usable.
test_that("an interrupt ends a long fit and raises R's interrupt condition", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  script <- file.path(dir, "script.R")
  writeLines(c(
    "suppressMessages(library(exlatent))",
    "set.seed(1)",
    "x <- matrix(rnorm(20000 * 6), 20000, 6)",
    # The first progress line tells the parent that the fit is running; a fit
    # to the cap would take hours.
    "result <- withCallingHandlers(",
    "  tryCatch(exlatent_fit(x, numerics = 'exact', max_iter = 1e8, tol = 0, trace = TRUE, threads = 1),",
    "           interrupt = function(e) 'interrupted'),",
    "  warning = function(w) invokeRestart('muffleWarning'))",
    "cat('result:', if (is.character(result)) result else 'finished', '\\n')",
    "cat('still running:', 1 + 1, '\\n')"), script)
  out <- file.path(dir, "out")
  # Start the child with its trace going to a file that we poll.
  pid_file <- file.path(dir, "pid")
  rscript <- file.path(R.home("bin"), "Rscript")
  system2("sh", c("-c", shQuote(sprintf("%s %s > %s 2>&1 & echo $! > %s", shQuote(rscript),
                                        shQuote(script), shQuote(out), shQuote(pid_file)))),
          wait = TRUE)
  pid <- as.integer(readLines(pid_file))
  alive <- function() tools::pskill(pid, 0L)
  # Wait (up to a generous bound) until the fit has printed its first passes.
  for (i in 1:1200) {
    if (file.exists(out) && length(grep("^[0-9]", readLines(out, warn = FALSE))) > 3) break
    Sys.sleep(0.1)
  }
  expect_true(alive())
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:600) {
    if (!alive()) break
    Sys.sleep(0.1)
  }
  if (alive()) tools::pskill(pid, tools::SIGKILL)
  lines <- readLines(out, warn = FALSE)
  expect_true(any(lines == "result: interrupted "))
  expect_true(any(lines == "still running: 2 "))
})

# The same during an evaluation (predict): it checks for an interrupt after
# every round of subjects.
test_that("an interrupt ends a long evaluation and raises R's interrupt condition", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  script <- file.path(dir, "script.R")
  writeLines(c(
    "suppressMessages(library(exlatent))",
    "set.seed(2)",
    "x <- matrix(rnorm(100000 * 9), 100000, 9)",
    "x[1:20000, ] <- x[1:20000, ] + 2",
    "f <- suppressWarnings(exlatent_fit(x[1:300, ], numerics = 'exact', max_iter = 2))",
    # Over 3^9 patterns a subject in exact numerics, the whole prediction
    # would take minutes.
    "cat('evaluating\\n'); flush(stdout())",
    "result <- tryCatch(predict(f, newdata = x, type = 'diagonal'), interrupt = function(e) 'interrupted')",
    "cat('result:', if (is.character(result)) result else 'finished', '\\n')",
    "cat('still running:', 1 + 1, '\\n')"), script)
  out <- file.path(dir, "out")
  pid_file <- file.path(dir, "pid")
  rscript <- file.path(R.home("bin"), "Rscript")
  system2("sh", c("-c", shQuote(sprintf("%s %s > %s 2>&1 & echo $! > %s", shQuote(rscript),
                                        shQuote(script), shQuote(out), shQuote(pid_file)))),
          wait = TRUE)
  pid <- as.integer(readLines(pid_file))
  alive <- function() tools::pskill(pid, 0L)
  for (i in 1:1200) {
    if (file.exists(out) && any(readLines(out, warn = FALSE) == "evaluating")) break
    Sys.sleep(0.1)
  }
  expect_true(alive())
  # Into the evaluation (were it to come earlier, R's own check before the
  # call would answer it the same way).
  Sys.sleep(0.5)
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:600) {
    if (!alive()) break
    Sys.sleep(0.1)
  }
  if (alive()) tools::pskill(pid, tools::SIGKILL)
  lines <- readLines(out, warn = FALSE)
  expect_true(any(lines == "result: interrupted "), info = paste(lines, collapse = "\n"))
  expect_true(any(lines == "still running: 2 "))
})
