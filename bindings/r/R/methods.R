# Methods of the fitted model: what a statistician asks of any fit.

print.exlatent_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Exchangeable latent-class fit:", nrow(x$x), "subjects,", ncol(x$x), "dimensions,",
      length(x$pi_diag), "classes,", if (is.null(x$sign_code)) "no sign constraints"
      else "sign-constrained", "\n")
  cat("log-likelihood", format(x$loglik, digits = digits + 4L), "after", x$iterations,
      "iteration(s),", if (x$converged) "converged" else "not converged", "\n\n")
  cat("Diagonal weights:\n")
  print(x$pi_diag, digits = digits)
  if (!is.null(x$nondiagonal_mass)) {
    cat("Prior mass of the non-diagonal patterns:", format(x$nondiagonal_mass, digits = digits),
        "; each weighs 10^", format(x$log10_delta, digits = digits), "\n", sep = "")
  }
  cat("Weight of each other pattern (delta):", format(x$delta, digits = digits), "\n\n")
  if (!is.null(x$background_weights)) {
    cat("Background weights:\n")
    print(x$background_weights, digits = digits)
    cat("\n")
  }
  cat("Means:\n")
  print(x$mu, digits = digits)
  cat("\nVariances:\n")
  print(x$sigma2, digits = digits)
  invisible(x)
}

summary.exlatent_fit <- function(object, ...) {
  diag_post <- diagonal_posterior(object)
  structure(list(
    call = object$call,
    n_subj = nrow(object$x), n_dim = ncol(object$x), n_class = length(object$pi_diag),
    loglik = object$loglik, aic = object$aic, bic = object$bic,
    n_free = object$n_free, iterations = object$iterations, converged = object$converged,
    weights = c(object$pi_diag, delta = object$delta),
    cells = cell_table(object),
    # Expected number of subjects on each diagonal pattern, and on the rest.
    expected = c(colSums(diag_post), off_diagonal = nrow(object$x) - sum(diag_post))),
    class = "summary.exlatent_fit")
}

print.summary.exlatent_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", x$n_subj, " subjects, ", x$n_dim, " dimensions, ", x$n_class, " classes; ",
      x$iterations, " iteration(s), ", if (x$converged) "converged" else "not converged",
      "\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits + 4L), " (", x$n_free,
      " free parameters), AIC ", format(x$aic, digits = digits + 4L), ", BIC ",
      format(x$bic, digits = digits + 4L), "\n\n", sep = "")
  cat("Pattern weights:\n")
  print(x$weights, digits = digits)
  cat("\nMeans and variances:\n")
  print(x$cells, digits = digits, row.names = FALSE)
  cat("\nExpected subjects per diagonal pattern:\n")
  print(x$expected, digits = digits)
  invisible(x)
}

# One row per cell (dimension, class), in storage order.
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
    delta = object$delta,
    stats::setNames(cells$mean, paste0("mu:", label)),
    stats::setNames(cells$variance, paste0("sigma2:", label)))
}

logLik.exlatent_fit <- function(object, ...) {
  structure(object$loglik, df = object$n_free, nobs = nrow(object$x), class = "logLik")
}

nobs.exlatent_fit <- function(object, ...) nrow(object$x)

# The posterior table: subjects x patterns, columns in pattern-index order
# and named by their classes ("1.3.2": class 1 on dimension 1, ...).
posterior <- function(object, ...) UseMethod("posterior")
posterior.exlatent_fit <- function(object, ...) {
  if (is.null(object$posterior)) {
    stop("this factorised fit holds no posterior table (more than 2^24 entries): use ",
         "predict(type = \"pattern\" or \"diagonal\") or marginals = TRUE", call. = FALSE)
  }
  object$posterior
}

# The posterior of each subject's diagonal patterns: subjects x classes.
diagonal_posterior <- function(object, ...) UseMethod("diagonal_posterior")
diagonal_posterior.exlatent_fit <- function(object, ...) {
  if (!is.null(object$diagonal)) return(object$diagonal)
  diagonal_columns(object$posterior, length(object$pi_diag), ncol(object$x),
                   names(object$pi_diag))
}

diagonal_columns <- function(table, n_class, n_dim, names) {
  # The diagonal pattern of class k has index k * (1 + K + ... + K^(J-1)).
  step <- sum(n_class^(seq_len(n_dim) - 1))
  p <- table[, 1 + (seq_len(n_class) - 1) * step, drop = FALSE]
  colnames(p) <- names
  p
}

# type "posterior": the posterior table; "diagonal": its diagonal columns;
# "pattern": each subject's most probable pattern as its classes (from 1),
# subjects x dimensions. Without newdata, for the fitted subjects (the table
# of the fit's last iteration); with it, for the subjects of newdata under
# the fitted parameters.
predict.exlatent_fit <- function(object, newdata = NULL,
                                 type = c("posterior", "pattern", "diagonal"), ...) {
  type <- match.arg(type)
  if (identical(object$numerics, "factorised")) {
    # Summaries at the fitted parameters, for the fitted or the new subjects.
    answers <- if (is.null(newdata)) object
               else factorised_under(object, new_subjects(object, newdata, TRUE), type == "posterior")
    return(switch(type,
                  posterior = if (is.null(newdata)) posterior(object) else answers$posterior,
                  diagonal = answers$diagonal,
                  pattern = answers$pattern))
  }
  table <- if (is.null(newdata)) posterior(object) else posterior_under(object, newdata)
  switch(type,
         posterior = table,
         diagonal = diagonal_columns(table, length(object$pi_diag), ncol(object$x),
                                     names(object$pi_diag)),
         pattern = {
           grid <- pattern_grid(length(object$pi_diag), ncol(object$x))
           best <- grid[max.col(table, ties.method = "first"), , drop = FALSE]
           dimnames(best) <- list(rownames(table), rownames(object$mu))
           best
         })
}

# The posterior table of new subjects under the fitted parameters.
posterior_under <- function(object, newdata) {
  posterior_table(new_subjects(object, newdata, FALSE), object, NULL)
}

new_subjects <- function(object, newdata, missing_allowed) {
  x <- as_observations(newdata, missing_allowed)
  n_dim <- nrow(object$mu)
  if (ncol(x) != n_dim) {
    stop(sprintf("newdata has %d column(s); the model was fitted on %d dimensions",
                 ncol(x), n_dim), call. = FALSE)
  }
  x
}

# The posterior table of the subjects of x under the parameters of `p`
# (pi_diag, delta, mu and sigma2 dimensions x classes), as the expectation
# step of the mode of sign_code (NULL: unconstrained) computes it.
posterior_table <- function(x, p, sign_code) {
  n_class <- length(p$pi_diag)
  n_dim <- ncol(x)
  n_pattern <- pattern_count(nrow(x), n_class, n_dim)
  constrained <- !is.null(sign_code)
  out <- .C("exlatent_host_posterior",
            n_subj = nrow(x), n_class = n_class, n_dim = n_dim, x = as.double(t(x)),
            constrain = if (constrained) 1L else 0L,
            sign_code = if (constrained) as.integer(t(sign_code)) else integer(n_dim * n_class),
            pi_diag = as.double(unname(p$pi_diag)), delta = as.double(p$delta),
            mu = as.double(t(p$mu)), sigma2 = as.double(t(p$sigma2)),
            ez = double(nrow(x) * n_pattern), status = 0L, message = raw(512),
            message_size = 512L, PACKAGE = "exlatent")
  stop_on_status(out)
  matrix(out$ez, nrow(x), n_pattern, byrow = TRUE,
         dimnames = list(rownames(x), pattern_names(n_class, n_dim)))
}
