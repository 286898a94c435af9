test_that("bad arguments stop before any compiled code runs, with a clear message", {
  x <- three_groups()
  with_na <- x; with_na[4, 2] <- NA
  start <- exlatent_start(x)
  bad <- function(...) { s <- start; mods <- list(...); s[names(mods)] <- mods; s }
  cases <- list(
    list(quote(exlatent_fit(x[, 1])), "numeric matrix or data frame"),
    list(quote(exlatent_fit(x[, 1, drop = FALSE])), "at least 2 dimensions"),
    list(quote(exlatent_fit(x[0, ])), "no rows"),
    list(quote(exlatent_fit(numerics = "exact", with_na)), "1 missing or non-finite value.*row 4, column 2"),
    list(quote(exlatent_fit(matrix(letters[1:6], 3))), "numeric matrix"),
    list(quote(exlatent_fit(data.frame(a = 1:3, b = letters[1:3]))), "column.*b.*not numeric"),
    list(quote(exlatent_fit(x, classes = 1)), "classes must be a single whole number from 2"),
    list(quote(exlatent_fit(x, classes = 2.5)), "classes must be a single whole number"),
    list(quote(exlatent_fit(x, classes = 2)), "signs has 3 code.*classes = 2"),
    list(quote(exlatent_fit(x, signs = c(-1, 0.5, 1))), "whole numbers"),
    list(quote(exlatent_fit(x, signs = matrix(0, 3, 3))), "3 x 3 matrix.*2 x 3"),
    list(quote(exlatent_fit(x, order = "x")), "should be one of"),
    list(quote(exlatent_fit(x, max_iter = -1)), "max_iter"),
    list(quote(exlatent_fit(x, tol = NA)), "tol must be a single number"),
    # The C++ API's refusals, word for word.
    list(quote(exlatent_fit(x, max_iter = -1)), "^max_iter = -1: must be 0 or more$"),
    list(quote(exlatent_fit(x, max_iter = 2^31)), "^max_iter = 2147483648: must be at most 2147483646$"),
    list(quote(exlatent_fit(x, tol = Inf)), "^tol = inf: must be a number >= 0 and finite$"),
    list(quote(exlatent_fit(x, tol = -1e-3)), "^tol = -0.001: must be a number >= 0 and finite$"),
    # Codes are checked before the conversion to integer, which makes 2^32 NA.
    list(quote(exlatent_fit(x, signs = c(2^32, 0, 1))), "^signs\\[1\\] = 4294967296: sign codes are -1"),
    list(quote(exlatent_fit(x, signs = c(-1, 0, 2))), "^signs\\[3\\] = 2: sign codes are -1"),
    list(quote(exlatent_fit(x, signs = matrix(c(1, 1, 0, -2, -1, 1), 2, 3))),
         "^signs\\[2, 2\\] = -2: sign codes"),
    list(quote(exlatent_fit(x, threads = -2)), "threads must be .* from 0 \\(automatic\\).*not -2$"),
    list(quote(exlatent_fit(x, threads = 1.5)), "threads must be .*not 1.5$"),
    list(quote(exlatent_fit(x, threads = NA)), "threads must be .*not NA$"),
    list(quote(exlatent_fit(x, trace = NA)), "trace must be TRUE or FALSE"),
    list(quote(exlatent_fit(x, start = 1)), "start must be NULL or a list"),
    list(quote(exlatent_fit(x, start = list(pi_diag = 1))), "start lacks delta, mu, sigma2"),
    list(quote(exlatent_fit(x, start = bad(mu = matrix(0, 3, 2)))), "start\\$mu.*2 x 3"),
    list(quote(exlatent_fit(x, start = bad(sigma2 = -start$sigma2))), "must be positive"),
    list(quote(exlatent_fit(x, start = bad(pi_diag = c(1, Inf, 1)))), "start\\$pi_diag"),
    list(quote(exlatent_fit(numerics = "exact", x, start = bad(delta = 0))), "delta must not be 0"),
    list(quote(exlatent_fit(numerics = "exact", x, order = "m", start = start)), "give start\\$posterior"),
    list(quote(exlatent_fit(numerics = "exact", x, order = "m", start = bad(posterior = matrix(0, 40, 9)))),
         "must not sum to 0"),
    list(quote(exlatent_fit(numerics = "exact", cbind(x, x, x, x, x, x), classes = 8, signs = NULL)), "too large"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a check that only the library makes comes back with its message", {
  x <- three_groups()
  start <- exlatent_start(x)
  start$posterior <- matrix(1 / 9, nrow(x), 9)
  start$posterior[6, 3] <- -1
  expect_error(exlatent_fit(numerics = "exact", x, order = "m", start = start), "posterior|negative")
})

test_that("a numerical breakdown stops the fit with the library's description", {
  x <- three_groups(n_dim = 3)
  start <- explicit_start(x, 3, NULL, "m")
  expect_error(exlatent_fit(numerics = "exact", x, 3, NULL, "m", start, max_iter = 300), "broke down: .*iteration")
})
