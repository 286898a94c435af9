# Methods of the fitted model: what a statistician asks of any fit.

print.exlatent_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Exchangeable latent-class fit: ", nrow(x$x), " subjects, ", ncol(x$x), " dimensions, ",
      length(x$pi_diag), " classes (", x$numerics, " numerics, ", x$background,
      " background)\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits + 4L), " after ", x$iterations,
      " iteration(s): ", x$ending, "; BIC ", format(x$bic, digits = digits + 4L), "\n", sep = "")
  if (!is.null(x$null_fit)) {
    cat(if (identical(x$null, "empirical")) "Null class fitted on each dimension (null = \"empirical\")"
        else "Null class fixed at N(0, 1) (null = \"theoretical\")", "\n", sep = "")
  }
  cat("\n")
  cat("Diagonal weights:\n")
  print(x$pi_diag, digits = digits)
  cat("Non-diagonal mass: ", format(x$nondiagonal_mass, digits = digits),
      " (each pattern 10^", format(x$log10_delta, digits = digits), ")\n", sep = "")
  if (!is.null(x$background_weights)) {
    cat("Background weights:\n")
    print(x$background_weights, digits = digits)
  }
  cat("\nMeans:\n")
  print(x$mu, digits = digits)
  cat("\nVariances:\n")
  print(x$sigma2, digits = digits)
  invisible(x)
}

summary.exlatent_fit <- function(object, fdr = 0.05, ...) {
  fdr <- check_level(fdr, "fdr")
  diagonal <- object$diagonal
  null_class <- has_null_class(object)
  answers <- NULL
  if (null_class && !is.null(diagonal)) {
    c <- concordance_of(object, level = fdr)
    listed <- c$order[seq_len(c$list_size)]
    answers <- list(fdr = fdr, listed = length(listed), up = sum(c$direction[listed] > 0),
                    expected_false = if (length(listed) > 0) c$running_fdr[length(listed)] * length(listed)
                                     else 0,
                    below_level = sum(c$local_fdr <= fdr),
                    top = ranked_rows(object, c, seq_len(min(10L, length(c$order)))))
  }
  structure(list(
    call = object$call,
    n_subj = nrow(object$x), n_dim = ncol(object$x), n_class = length(object$pi_diag),
    missing = sum(is.na(object$x)),
    loglik = object$loglik, aic = object$aic, bic = object$bic, icl = object$icl,
    n_free = object$n_free,
    iterations = object$iterations, ending = object$ending, numerics = object$numerics,
    null = object$null %||% "theoretical",
    weights = c(object$pi_diag, nondiagonal = object$nondiagonal_mass),
    cells = cell_table(object),
    # Expected number of subjects on each diagonal pattern, and on the rest.
    expected = c(colSums(diagonal), nondiagonal = nrow(object$x) - sum(diagonal)),
    start_choice = object$start_choice,
    poor_optimum = if (isTRUE(object$diagonal_check$poor_optimum)) poor_optimum_text(object),
    models = object$models, select = object$select,
    null_fit = if (null_class) object$null_fit %||% null_fit(object),
    concordance = answers),
    class = "summary.exlatent_fit")
}

print.summary.exlatent_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", x$n_subj, " subjects, ", x$n_dim, " dimensions (", x$missing, " missing cells), ",
      x$n_class, " classes, ", x$numerics, " numerics, ", x$null, " null; ", x$iterations,
      " iteration(s): ", x$ending, "\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits + 4L), " (", x$n_free,
      " free parameters), AIC ", format(x$aic, digits = digits + 4L), ", BIC ",
      format(x$bic, digits = digits + 4L), ", ICL ", format(x$icl, digits = digits + 4L),
      "\n", sep = "")
  if (!is.null(x$models)) {
    cat("\nModels fitted (kept K = ", x$n_class, ", the lowest ", toupper(x$select), "):\n", sep = "")
    print(x$models, digits = digits + 4L, row.names = FALSE)
  }
  choice <- x$start_choice
  if (!is.null(choice) && choice$chosen != 1L) {
    # Said only where the quantile rule alone would have started elsewhere.
    cat(sprintf(paste("\nstarted from class placement %s with non-diagonal mass %g: the best of %d",
                      "candidate starts after %d iterations on %d subjects (log-likelihood %.4f",
                      "there; the quantile rule %.4f)\n"),
                choice$placement, choice$nondiagonal_mass, nrow(choice$candidates), choice$iterations,
                choice$subjects, choice$candidates$loglik[choice$chosen], choice$candidates$loglik[1]))
  }
  cat("\nPrior weights:\n")
  print(x$weights, digits = digits)
  cat("\nMeans and variances:\n")
  print(x$cells, digits = digits, row.names = FALSE)
  cat("\nExpected subjects per diagonal pattern:\n")
  print(x$expected, digits = digits)
  if (!is.null(x$null_fit)) {
    cat("\n")
    print(x$null_fit, digits = digits)
  }
  if (!is.null(x$poor_optimum)) cat("warning: ", x$poor_optimum, "\n", sep = "")
  a <- x$concordance
  if (!is.null(a)) {
    cat(sprintf("\nconcordant at a Bayesian FDR of %g: %d subjects, %d up and %d down", a$fdr, a$listed,
                a$up, a$listed - a$up))
    if (a$listed > 0) cat(sprintf(" (about %.1f of them false)", a$expected_false))
    cat("; concordant(fit, fdr) lists them\n")
    cat(sprintf("%d subjects have a local FDR of at most %g each\nthe most concordant:\n",
                a$below_level, a$fdr))
    print(a$top, digits = digits, row.names = FALSE)
  } else if (is.null(x$null_fit)) {
    cat("\nno class is coded 0, so there is no null to measure concordance against; the diagonal",
        "patterns are \"the same class on every dimension\"\n")
  }
  invisible(x)
}

has_null_class <- function(fit) {
  codes <- fit$sign_codes
  !is.null(codes) && all(apply(codes == 0L, 1, any))
}

# One row per cell (dimension, class), dimension by dimension.
cell_table <- function(object) {
  data.frame(dimension = rep(rownames(object$mu), each = ncol(object$mu)),
             class = rep(colnames(object$mu), times = nrow(object$mu)),
             mean = as.vector(t(object$mu)), variance = as.vector(t(object$sigma2)),
             stringsAsFactors = FALSE)
}

coef.exlatent_fit <- function(object, ...) {
  cells <- cell_table(object)
  label <- paste(cells$dimension, cells$class, sep = ":")
  c(stats::setNames(object$pi_diag, paste0("pi_diag:", names(object$pi_diag))),
    nondiagonal_mass = object$nondiagonal_mass,
    if (!is.null(object$background_weights))
      stats::setNames(object$background_weights, paste0("background:", names(object$pi_diag))),
    stats::setNames(cells$mean, paste0("mu:", label)),
    stats::setNames(cells$variance, paste0("sigma2:", label)))
}

logLik.exlatent_fit <- function(object, ...) {
  structure(object$loglik, df = object$n_free, nobs = nrow(object$x), class = "logLik")
}

nobs.exlatent_fit <- function(object, ...) nrow(object$x)

# The fitted parameters in as_params' form.
fit_params <- function(object) {
  list(pi_diag = unname(object$pi_diag), delta = object$delta,
       nondiagonal_mass = object$nondiagonal_mass, mu = unname(object$mu),
       sigma2 = unname(object$sigma2),
       background_weights = if (!is.null(object$background_weights))
         unname(object$background_weights))
}

# type "pattern": each subject's most probable pattern, by name; "classes":
# its classes, subjects x dimensions; "diagonal": the posterior of each
# diagonal pattern and, last, of all the others (rows sum to 1);
# "marginals": the per-dimension class posteriors; "posterior": the table
# over all K^J patterns (kept with keep_posterior = TRUE, or computed for
# newdata); "loglik": each subject's log-likelihood. For newdata, at the
# fitted parameters.
predict.exlatent_fit <- function(object, newdata = NULL,
                                 type = c("pattern", "classes", "diagonal", "marginals",
                                          "posterior", "loglik"), ...) {
  type <- match.arg(type)
  classes <- names(object$pi_diag)
  if (is.null(newdata)) {
    x <- object$x
    answers <- list(pattern = object$best_classes, diagonal = object$diagonal,
                    posterior = object$posterior)
    if (type %in% c("marginals", "loglik")) answers <- evaluate_at(object, x, type)
    if (type == "posterior" && is.null(answers$posterior)) {
      stop_input("this fit kept no posterior table: fit with keep_posterior = TRUE")
    }
  } else {
    x <- as_observations(newdata, missing_allowed = object$numerics == "factorised",
                         arg = "newdata")
    if (ncol(x) != ncol(object$x)) {
      stop_input(sprintf("newdata has %d column(s); the model was fitted on %d dimensions",
                         ncol(x), ncol(object$x)))
    }
    answers <- evaluate_at(object, x, type)
  }
  subjects <- rownames(x)
  switch(type,
         pattern = stats::setNames(pattern_labels(answers$pattern, classes), subjects),
         classes = {
           m <- matrix(classes[answers$pattern], nrow(x))
           dimnames(m) <- list(subjects, rownames(object$mu))
           m
         },
         diagonal = {
           d <- answers$diagonal
           d <- cbind(d, nondiagonal = pmax(0, 1 - rowSums(d)))
           dimnames(d) <- list(subjects, c(classes, "nondiagonal"))
           d
         },
         marginals = {
           m <- answers$marginals
           dimnames(m) <- list(subjects, marginal_labels(rownames(object$mu), length(classes)))
           m
         },
         posterior = {
           p <- answers$posterior
           dimnames(p) <- list(subjects, pattern_labels_all(classes, ncol(x)))
           p
         },
         loglik = stats::setNames(answers$subject_loglik, subjects))
}

evaluate_at <- function(object, x, type) {
  out <- evaluation(x, fit_params(object), object$sign_codes, object$numerics,
                    table = type == "posterior", marginals = type == "marginals")
  out$pattern <- out$pattern + 1L
  out
}

# The fitted subjects' diagonal posteriors and that of the other patterns.
fitted.exlatent_fit <- function(object, ...) predict(object, type = "diagonal")

# nsim tables of n subjects drawn from the fitted model, each a matrix with
# the drawn patterns' names as attribute "pattern". seed: the library's
# generator seed (the same seed gives the same table in every interface);
# NULL draws one from R's generator.
simulate.exlatent_fit <- function(object, nsim = 1, seed = NULL, n = nobs(object), ...) {
  nsim <- whole_number(nsim, "nsim", min = 1)
  n <- whole_number(n, "n", min = 0)
  seed <- check_seed(seed)
  classes <- names(object$pi_diag)
  draws <- lapply(seq_len(nsim) - 1, function(i) {
    out <- .Call(exlatent_r_simulate, as.double(n), fit_params(object), seed + i)
    check_report(out)
    x <- out$x
    colnames(x) <- rownames(object$mu)
    attr(x, "pattern") <- pattern_labels(out$pattern + 1L, classes)
    x
  })
  result <- if (nsim == 1) draws[[1]] else draws
  attr(result, "seed") <- seed
  result
}

# One row per subject: its most probable pattern and that pattern's
# posterior, the posterior of each diagonal pattern and of all the others.
as.data.frame.exlatent_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  subjects <- if (is.null(rownames(x$x))) seq_len(nrow(x$x)) else rownames(x$x)
  diagonal <- predict(x, type = "diagonal")
  colnames(diagonal) <- paste0("diagonal_", colnames(diagonal))
  data.frame(subject = subjects, pattern = unname(predict(x, type = "pattern")),
             posterior = unname(x$best_posterior), unname_rows(diagonal),
             row.names = row.names, check.names = !optional, stringsAsFactors = FALSE)
}

unname_rows <- function(m) {
  rownames(m) <- NULL
  as.data.frame(m)
}
