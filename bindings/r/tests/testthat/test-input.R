test_that("bad input stops with a condition that names the argument, column or cell", {
  x <- three_groups()
  colnames(x) <- c("liver", "lung")
  with_na <- x; with_na[4, 2] <- NA
  nullable <- data.frame(liver = x[, 1], lung = as.integer(round(x[, 2])))
  nullable$lung[7] <- NA
  start <- exlatent_start(x)
  bad <- function(...) { s <- start; mods <- list(...); s[names(mods)] <- mods; s }
  cases <- list(
    # input, numerics, message
    list(quote(exlatent_fit(x[, 1])), "^x must be a numeric matrix or data frame"),
    list(quote(exlatent_fit(matrix(letters[1:6], 3))), "^x must be a numeric matrix"),
    list(quote(exlatent_fit(data.frame(a = 1:3, b = letters[1:3]))), "^x: column 'b' is character, not numeric$"),
    list(quote(exlatent_fit(data.frame(a = 1:3, f = factor(1:3)))), "^x: column 'f' is factor, not numeric$"),
    list(quote(exlatent_fit(with_na, numerics = "exact")),
         "^x\\[4, \"lung\"\\] is NA: exact numerics need every cell observed; numerics = \"factorised\""),
    list(quote(exlatent_fit(nullable, numerics = "exact")), "^x\\[7, \"lung\"\\] is NA"),
    list(quote(exlatent_fit(x, classes = 1)), "^classes must be a single whole number from 2"),
    list(quote(exlatent_fit(x, classes = 2.5)), "^classes must be a single whole number"),
    list(quote(exlatent_fit(x, classes = 2, signs = c(-1, 0, 1))), "^signs has 3 code.*classes = 2"),
    list(quote(exlatent_fit(x, signs = c(-1, 0.5, 1))), "whole numbers"),
    list(quote(exlatent_fit(x, signs = matrix(0, 3, 3))), "3 x 3 matrix.*2 x 3"),
    # Codes are checked before the conversion to integer, which makes 2^32 NA.
    list(quote(exlatent_fit(x, signs = c(2^32, 0, 1))), "^signs\\[1\\] = 4294967296: sign codes are -1"),
    list(quote(exlatent_fit(x, signs = matrix(c(1, 1, 0, -2, -1, 1), 2, 3))), "^signs\\[2, 2\\] = -2"),
    list(quote(exlatent_fit(x, threads = -2)), "^threads must be .* from 0 \\(automatic\\).*not -2$"),
    list(quote(exlatent_fit(x, threads = NA)), "^threads must be .*not NA$"),
    list(quote(exlatent_fit(x, seed = -1)), "^seed must be NULL or a single whole number"),
    list(quote(exlatent_fit(x, starts = 0)), "^starts must be"),
    list(quote(exlatent_fit(x, trace = NA)), "^trace must be TRUE or FALSE"),
    list(quote(exlatent_fit(x, start = 1)), "^start must be NULL, a list"),
    list(quote(exlatent_fit(x, start = list(pi_diag = 1))), "^start lacks delta, mu, sigma2"),
    list(quote(exlatent_fit(x, start = bad(mu = matrix(0, 3, 2)))), "^start\\$mu must be .*2 x 3"),
    list(quote(exlatent_fit(x, numerics = "exact", background = "product")), "needs numerics = \"factorised\""),
    list(quote(exlatent_fit(x, numerics = "exact", background = "both")),
         "^background = \"both\" needs numerics = \"factorised\""),
    list(quote(predict(exlatent_fit(x), newdata = cbind(x, x))), "^newdata has 4 column.*2 dimensions"),
    # The C++ API's own refusals, with its messages.
    list(quote(exlatent_fit(x[, 1, drop = FALSE])), "at least 2 dimensions"),
    list(quote(exlatent_fit(x[0, ])), "at least 1 subject"),
    list(quote(exlatent_fit(x, tol = Inf)), "^tol = inf: must be a number >= 0 and finite$"),
    list(quote(exlatent_fit(x, tol = -1e-3)), "^tol = -0.001: must be a number >= 0 and finite$"),
    list(quote(exlatent_fit(replace(x, 45, -Inf))), "^x\\[5, \"lung\"\\] is -Inf: every cell must be a finite number or NA$"),
    list(quote(predict(exlatent_fit(x), newdata = replace(x, 2, Inf))), "^newdata\\[2, \"liver\"\\] is Inf"),
    list(quote(exlatent_fit(x, start = bad(sigma2 = -start$sigma2))), "sigma2.*positive"),
    list(quote(exlatent_fit(x, numerics = "exact", start = bad(delta = 0, nondiagonal_mass = NULL))),
         "delta = 0"),
    # The model's rules: the prior of a start sums to 1, a column has a variance.
    list(quote(exlatent_fit(x, numerics = "exact", start = bad(delta = 0.1))),
         "^pi_diag and delta give a prior mass of 1.1 \\(the weights plus 6 x delta\\), not 1"),
    list(quote(exlatent_fit(x, start = bad(nondiagonal_mass = 0.7))),
         "^pi_diag and nondiagonal_mass give a prior mass of 1.2, not 1"),
    list(quote(exlatent_fit(cbind(a = c(1, 2, 0, 3), b = c(1e308, -1e308, 1e308, 0)))),
         "dimension 2: values up to 1e\\+308 in magnitude are too far apart for their variance"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "exlatent_error")
  }
  expect_error(exlatent_fit(x, order = "x"), "should be one of")
  expect_error(exlatent_fit(x, numerics = "scaled"), "should be one of")
})

test_that("the C++ API's refusals carry its fields", {
  x <- three_groups()
  start <- exlatent_start(x)
  bad <- function(...) { s <- start; mods <- list(...); s[names(mods)] <- mods; s }
  negative <- start$sigma2; negative[2, 3] <- -1
  refused <- function(expr) tryCatch(expr, exlatent_invalid_input = identity)
  # Places counted from 1, as R counts: dimension 2, class 3.
  e <- refused(exlatent_fit(x, start = bad(sigma2 = negative)))
  expect_s3_class(e, "exlatent_error")
  expect_identical(e[c("field", "subject", "dimension", "class")],
                   list(field = "sigma2", subject = NA_integer_, dimension = 2L, class = 3L))
  e <- refused(exlatent_fit(x, numerics = "exact", start = bad(delta = 0, nondiagonal_mass = NULL)))
  expect_identical(e[c("field", "other_field")], list(field = "delta", other_field = "sign_codes"))
  e <- refused(exlatent_fit(x, tol = Inf))
  expect_identical(e$field, "tol")

  # 3^14 patterns: the table is what does not fit, keep_posterior what helps.
  wide <- matrix(rnorm(3000 * 14), 3000, 14)
  e <- tryCatch(exlatent_fit(wide, keep_posterior = TRUE), exlatent_resource_error = identity)
  expect_s3_class(e, "exlatent_error")
  expect_identical(e[c("resource", "part", "field")],
                   list(resource = "memory", part = "posterior table", field = "keep_posterior"))
  expect_true(is.double(e$needed) && is.double(e$available) && e$needed > e$available)
  expect_false(grepl("::", conditionMessage(e), fixed = TRUE))
})

test_that("a numerical breakdown is its own condition, with the subject and iteration", {
  x <- three_groups()
  fit <- exlatent_fit(x, numerics = "exact", signs = "none")
  far <- rbind(x[1:3, ], c(1e6, 1e6))
  e <- tryCatch(predict(fit, newdata = far, type = "diagonal"), error = identity)
  expect_s3_class(e, "exlatent_breakdown")
  expect_identical(e$subject, 4L)
  expect_match(conditionMessage(e), "likelihood of subject 4 is 0")
})
