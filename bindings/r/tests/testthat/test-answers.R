# The answers (concordance with an error rate, replication, the null's fit,
# the start, the labels) against the exlatent command's on the same tables.
# Numbers are read back from the command's text, so they are compared to
# within 1e-12 relative; names, directions and the lists' members exactly.

# The bundled example, and the same table with cells missing (the command
# reads NA as a missing cell), each with the command's options to match.
answer_cases <- function() {
  x <- example_x()
  holes <- x
  set.seed(23)
  holes[sample(length(holes), 400)] <- NA
  list(list(name = "example", x = x), list(name = "missing cells", x = holes))
}

test_that("the concordant list and the r-of-J posteriors are the command's", {
  skip_without_command()
  for (case in answer_cases()) {
    table <- tempfile(fileext = ".tsv")
    x <- write_table(case$x, table)
    fit <- exlatent_fit(x)
    cmd <- command_fit(table, "--fdr", "0.05", "--replicated", "2")
    mine <- concordant(fit, fdr = 0.05)
    expect_identical(mine$subject, cmd$concordant$id, info = case$name)
    expect_identical(mine$direction, cmd$concordant$direction, info = case$name)
    for (column in c("posterior", "local_fdr", "running_fdr")) {
      expect_equal(mine[[column]], cmd$concordant[[column]], tolerance = 1e-12, info = case$name)
    }
    # Every r: the command lists the subjects replicated in at least r.
    posteriors <- replication(fit)
    expect_identical(dim(posteriors), dim(x))
    for (r in seq_len(ncol(x))) {
      cmd <- command_fit(table, "--replicated", r)
      mine <- replicated(fit, r, fdr = 0.05)
      info <- paste(case$name, "r =", r)
      expect_identical(mine$subject, cmd$replicated$id, info = info)
      expect_identical(mine$observed, cmd$replicated$observed, info = info)
      expect_equal(mine$posterior, cmd$replicated$posterior, tolerance = 1e-12, info = info)
      expect_equal(mine$running_fdr, cmd$replicated$running_fdr, tolerance = 1e-12, info = info)
      expect_equal(unname(posteriors[mine$subject, r]), cmd$replicated$posterior, tolerance = 1e-12,
                   info = info)
    }
  }
})

test_that("the start, the fitted null and the labels are the command's", {
  skip_without_command()
  x <- example_x()
  table <- tempfile(fileext = ".tsv")
  write_table(x, table)
  fit <- exlatent_fit(x)
  cmd <- command_fit(table)
  expect_identical(fit$null, "empirical")
  # The command names the chosen start where it is not the quantile rule's.
  choice <- fit$start_choice
  said <- grep("^started from class placement", cmd$summary, value = TRUE)
  if (choice$chosen == 1L) {
    expect_length(said, 0)
  } else {
    expect_match(said, sprintf("placement %s with non-diagonal mass %g:", choice$placement,
                               choice$nondiagonal_mass), fixed = TRUE)
  }
  # The same starting values: the same log-likelihood before any iteration.
  zero <- capped(exlatent_fit(x, max_iter = 0))
  expect_equal(zero$loglik, json_number(command_fit(table, "--max-iter", "0")$params, "loglik"),
               tolerance = 1e-13)
  expect_equal(fit$loglik, json_number(cmd$params, "loglik"), tolerance = 1e-13)
  expect_equal(fit$icl, json_number(cmd$params, "icl"), tolerance = 1e-13)
  expect_identical(fit$iterations, as.integer(json_number(cmd$params, "iterations")))
  # The fitted null per dimension, as params.json reports it.
  nf <- null_fit(fit)
  expect_identical(fit$null_fit, nf)
  expect_identical(nf$dimension, colnames(x))
  expect_equal(nf$mean, json_numbers(cmd$params, "null", "means"), tolerance = 1e-13)
  expect_equal(nf$sd, json_numbers(cmd$params, "null", "sds"), tolerance = 1e-13)
  expect_equal(nf$mean[1], fit$mu["d1", "null"], tolerance = 1e-15)
  expect_equal(nf$sd^2, unname(fit$sigma2[, "null"]), tolerance = 1e-12)
  # Classes and patterns named alike, subject by subject.
  expect_identical(names(fit$pi_diag), json_strings(cmd$params, "class_names"))
  expect_identical(unname(predict(fit)), cmd$subjects$pattern)
  expect_identical(colnames(fitted(fit))[1:3], sub("^diagonal_", "", names(cmd$subjects)[4:6]))
  named <- exlatent_fit(x, class_names = c("low", "mid", "high"))
  cmd <- command_fit(table, "--class-names", "low,mid,high")
  expect_identical(names(named$pi_diag), c("low", "mid", "high"))
  expect_identical(unname(predict(named)), cmd$subjects$pattern)
})

test_that("classes = 2:4 gives the command's models table and keeps its K", {
  skip_without_command()
  x <- example_x()
  table <- tempfile(fileext = ".tsv")
  write_table(x, table)
  for (select in c("icl", "bic")) {
    fit <- capped(exlatent_fit(x, classes = 2:4, select = select))
    cmd <- command_fit(table, "--classes", "2:4", "--select", select)
    expect_identical(length(fit$pi_diag), 3L, info = select)
    expect_identical(fit$models$K, cmd$models$K)
    expect_identical(fit$models$free_parameters, cmd$models$free_parameters)
    expect_identical(fit$models$iterations, cmd$models$iterations)
    expect_identical(fit$models$ending, cmd$models$ending)
    for (column in c("loglik", "bic", "icl", "aic")) {
      expect_equal(fit$models[[column]], cmd$models[[column]], tolerance = 1e-13, info = column)
    }
    expect_identical(unname(predict(fit)), cmd$subjects$pattern)
    expect_identical(fit$select, select)
  }
  expect_output(print(summary(fit)), "kept K = 3, the lowest BIC")
})

test_that("a fit whose non-diagonal mass vanishes while subjects differ says so, as the command does", {
  skip_without_command()
  # 5 % of the subjects up on the first dimension only, the rest on
  # diagonal patterns.
  set.seed(3)
  n <- 3000
  u <- runif(n)
  kind <- ifelse(u < 0.05, -1, ifelse(u < 0.85, 0, ifelse(u < 0.95, 1, 2)))
  x <- cbind(ifelse(kind == 2, 3, 3 * kind), matrix(ifelse(kind == 2, 0, 3 * kind), n, 3)) +
    matrix(rnorm(n * 4), n, 4, dimnames = list(paste0("s", seq_len(n)), paste0("d", 1:4)))
  table <- tempfile(fileext = ".tsv")
  x <- write_table(x, table)
  for (null in c("theoretical", "empirical")) {
    fit <- exlatent_fit(x, null = null)
    said <- grep("^warning: the non-diagonal mass", command_fit(table, "--null", null)$summary, value = TRUE)
    expect_identical(fit$diagonal_check$poor_optimum, length(said) == 1, info = null)
    if (length(said) == 1) {
      expect_match(said, sprintf("yet %d subjects", fit$diagonal_check$split_subjects), fixed = TRUE)
      expect_output(print(summary(fit)), "likely a poor optimum")
    } else {
      expect_false(any(grepl("poor optimum", capture.output(print(summary(fit))))))
    }
  }
})

test_that("null_classes = 2 fits the command's scale mixture null", {
  skip_without_command()
  # A null with heavy tails: t with 4 degrees of freedom, scaled to sd 1.
  set.seed(4)
  n <- 2000
  signal <- matrix(sample(c(-3, 0, 3), n, TRUE, prob = c(0.05, 0.9, 0.05)), n, 4)
  noise <- ifelse(signal == 0, rt(n * 4, 4) / sqrt(2), rnorm(n * 4))
  x <- signal + noise
  dimnames(x) <- list(paste0("s", seq_len(n)), paste0("d", 1:4))
  table <- tempfile(fileext = ".tsv")
  x <- write_table(x, table)
  # The command's fit stops at its cap too.
  fit <- capped(exlatent_fit(x, null_classes = 2))
  cmd <- command_fit(table, "--null-classes", "2", "--fdr", "0.05")
  expect_identical(names(fit$pi_diag), json_strings(cmd$params, "class_names"))
  expect_identical(fit$sign_codes[1, ], c(-1L, 0L, 0L, 1L))
  expect_identical(fit$background, "product")
  expect_equal(fit$loglik, json_number(cmd$params, "loglik"), tolerance = 1e-13)
  expect_identical(unname(predict(fit)), cmd$subjects$pattern)
  expect_identical(concordant(fit)$subject, cmd$concordant$id)
  expect_equal(fit$null_fit$sd, json_numbers(cmd$params, "null", "sds"), tolerance = 1e-13)
  for (case in list(
    list(quote(exlatent_fit(x, null_classes = 2, numerics = "exact")), "needs numerics = \"factorised\""),
    list(quote(exlatent_fit(x, null_classes = 2, null = "theoretical")), "needs null = \"empirical\""),
    list(quote(exlatent_fit(x, null_classes = 2, signs = "none")), "signs = \"none\" has none"),
    list(quote(exlatent_fit(x, null_classes = 2, signs = c(-1, 0, 0))), "^null mixture: "),
    list(quote(exlatent_fit(x, null_classes = 2, start = exlatent_start(x))), "start gives every class"),
    list(quote(exlatent_fit(x, null_classes = 2, classes = 2:3)), "give one K"),
    list(quote(exlatent_fit(x, null_classes = 0)), "^null_classes must be"))) {
    expect_error(eval(case[[1]]), case[[2]], class = "exlatent_invalid_input", info = deparse(case[[1]]))
  }
})

test_that("the null's advice is the command's, with R's spelling of each remedy", {
  skip_without_command()
  # A null shifted and wider than N(0, 1), and one with heavy tails.
  set.seed(9)
  n <- 2000
  signal <- matrix(sample(c(-3, 0, 3), n, TRUE, prob = c(0.05, 0.9, 0.05)), n, 3)
  shifted <- signal + ifelse(signal == 0, 0.3 + rnorm(n * 3, sd = 1.25), rnorm(n * 3))
  heavy <- signal + ifelse(signal == 0, rt(n * 3, 4) / sqrt(2), rnorm(n * 3))
  cases <- list(list(shifted, "theoretical"), list(heavy, "empirical"))
  spelled <- c("; fit again with --null empirical" = "; fit again with null = \"empirical\"",
               "; try --null-classes 2" = "; try null_classes = 2")
  for (case in cases) {
    x <- case[[1]]
    dimnames(x) <- list(paste0("s", seq_len(n)), paste0("d", 1:3))
    table <- tempfile(fileext = ".tsv")
    x <- write_table(x, table)
    advice <- attr(capped(exlatent_fit(x, null = case[[2]]))$null_fit, "advice")
    said <- command_fit(table, "--null", case[[2]])$summary
    said <- said[seq(grep("^\\(", said)[1] + 1, length.out = length(advice))]
    for (remedy in names(spelled)) said <- sub(remedy, spelled[[remedy]], said, fixed = TRUE)
    expect_gt(length(advice), 0)
    expect_identical(advice, said, info = case[[2]])
  }
})

test_that("the default null is the command's: empirical only where every dimension has a class coded 0", {
  x <- three_groups(n_per_group = 30, n_dim = 2)
  cases <- list(
    list(list(), "empirical"),
    list(list(numerics = "exact"), "theoretical"),
    list(list(classes = 2), "theoretical"),
    list(list(signs = c(-1, 1, 1)), "theoretical"),
    # A 0 on the first dimension only: the second has no null class.
    list(list(signs = matrix(c(-1, -1, 0, 1, 1, 1), 2, 3)), "theoretical"),
    list(list(signs = matrix(c(-1, 0, 0, 1, 1, -1), 2, 3)), "empirical"),
    list(list(null = "theoretical"), "theoretical"))
  for (case in cases) {
    fit <- capped(do.call(exlatent_fit, c(list(x, max_iter = 20), case[[1]])))
    expect_identical(fit$null, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("the answers are refused as the library refuses them", {
  x <- three_groups(n_dim = 3)
  free <- exlatent_fit(x, signs = "none")
  for (answer in list(function(f) concordant(f), function(f) replication(f),
                      function(f) replicated(f, 2), function(f) concordance_table(f))) {
    expect_error(answer(free), "^concordance: no class is coded 0 \\(null\\) on dimension 1",
                 class = "exlatent_invalid_input")
  }
  expect_error(null_fit(free), "coded 0", class = "exlatent_invalid_input")
  fit <- exlatent_fit(x)
  cases <- list(
    list(quote(concordant(fit, fdr = 0)), "^fdr must be a single number between 0 and 1"),
    list(quote(concordant(fit, fdr = 1)), "^fdr must be"),
    list(quote(replicated(fit, 4)), "^r must be a single whole number from 1 to 3"),
    list(quote(replicated(fit, 0)), "^r must be"),
    list(quote(exlatent_fit(x, numerics = "exact", null = "empirical")), "null"),
    list(quote(exlatent_fit(x, signs = "none", null = "empirical")), "null"),
    list(quote(exlatent_fit(x, class_names = c("a", "b"))), "^class_names: .*2 names for 3"),
    list(quote(exlatent_fit(x, class_names = c("a", "b", "3c"))), "^class_names: .*\"3c\""),
    list(quote(exlatent_fit(x, class_names = 1:3)), "^class_names must be NULL or a character"),
    list(quote(exlatent_fit(x, classes = c(2, 4))), "^classes must be one whole number .* or a range"),
    list(quote(exlatent_fit(x, classes = 1:3)), "^classes must be"),
    list(quote(exlatent_fit(x, classes = 2:3, signs = c(-1, 0, 1))), "default sign codes"),
    list(quote(exlatent_fit(x, classes = 2:3, start = exlatent_start(x))), "default start"),
    list(quote(exlatent_fit(x, classes = 2:3, class_names = c("a", "b"))), "one K"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "exlatent_invalid_input",
                 info = deparse(case[[1]]))
  }
})

test_that("a summary speaks of concordance only with a null class", {
  x <- three_groups(n_per_group = 40, n_dim = 3)
  out <- capture.output(print(summary(exlatent_fit(x))))
  expect_true(any(grepl("^concordant at a Bayesian FDR of 0.05: [0-9]+ subjects", out)))
  expect_true(any(grepl("null = \"empirical\"", out, fixed = TRUE)))
  out <- capture.output(print(summary(exlatent_fit(x, classes = 2))))
  expect_false(any(grepl("concordant at", out)))
  expect_true(any(grepl("the same class on every dimension", out)))
})
