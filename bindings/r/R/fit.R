#' Fit the exchangeable latent-class model by EM.
#'
#' x: numeric matrix or data frame, one row per subject, one column per
#' dimension. classes: K, at least 2. signs: NULL (no constraints), one code
#' per class for every dimension, or a dimensions x classes matrix; -1 keeps
#' a mean <= 0, 1 keeps it >= 0, 0 fixes the cell at mean 0, variance 1.
#' order: "e" starts every iteration with the expectation step, "m" with the
#' maximisation step (from start$posterior). start: NULL for the library's
#' default starting values, or list(pi_diag, delta, mu, sigma2[, posterior]).
#' trace: print the drivers' trace on standard output.
exlatent_fit <- function(x, classes = 3, signs = c(-1, 0, 1), order = c("e", "m"),
                         start = NULL, max_iter = 500, tol = 1e-8, trace = FALSE) {
  call <- match.call()
  x <- as_observations(x)
  order <- match.arg(order)
  n_class <- whole_number(classes, "classes", min = 2)
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  n_pattern <- pattern_count(n_subj, n_class, n_dim)
  sign_code <- as_sign_codes(signs, n_class, n_dim)
  max_iter <- whole_number(max_iter, "max_iter", min = 0, max = .Machine$integer.max - 1)
  tol <- check_number(tol, "tol")
  trace <- check_flag(trace, "trace")
  constrained <- !is.null(sign_code)

  if (is.null(start)) {
    start <- exlatent_start(x, n_class, sign_code)
    if (order == "m") start$posterior <- start_posterior(x, start, sign_code)
  }
  start <- check_start(start, n_subj, n_class, n_dim, n_pattern, order)
  if (constrained && start$delta == 0) {
    stop("start$delta must not be 0 when signs are given", call. = FALSE)
  }

  ez <- if (order == "m") as.double(t(start$posterior)) else double(n_subj * n_pattern)
  out <- .C("exlatent_host_fit",
            n_subj = n_subj, n_class = n_class, n_dim = n_dim, start_level = 1L,
            pattern = integer(n_dim), ez = ez,
            pi_diag = as.double(start$pi_diag), delta = as.double(start$delta),
            x = as.double(t(x)), mu = as.double(t(start$mu)),
            sigma2 = as.double(t(start$sigma2)), loglik = 0, tol = tol,
            constrain = if (constrained) 1L else 0L,
            sign_code = if (constrained) as.integer(t(sign_code)) else integer(n_dim * n_class),
            max_iter = max_iter, converged = 0L,
            order = if (order == "m") 1L else 0L, trace = as.integer(trace), threads = 1L,
            history = double(max_iter + 1), iterations = 0L,
            NAOK = TRUE, PACKAGE = "exlatent")
  if (out$converged < 0) stop(rejection_message(out$converged), call. = FALSE)
  if (!is.finite(out$loglik)) {
    warning("the log-likelihood of the fit is not finite: some subject has likelihood 0 ",
            "under the fitted values; try other starting values", call. = FALSE)
  }

  new_fit(x, out, n_pattern, sign_code, order, call)
}

new_fit <- function(x, out, n_pattern, sign_code, order, call) {
  n_dim <- out$n_dim
  n_class <- out$n_class
  cells <- function(v) matrix(v, n_dim, n_class, byrow = TRUE,
                              dimnames = list(dim_names(x), class_names(n_class)))
  fit <- list(
    pi_diag = stats::setNames(out$pi_diag, class_names(n_class)),
    delta = out$delta,
    mu = cells(out$mu),
    sigma2 = cells(out$sigma2),
    posterior = matrix(out$ez, out$n_subj, n_pattern, byrow = TRUE,
                       dimnames = list(rownames(x), pattern_names(n_class, n_dim))),
    loglik = out$loglik,
    loglik_history = out$history[seq_len(out$iterations + 1)],
    iterations = out$iterations,
    converged = out$converged == 1L,
    order = order,
    sign_code = sign_code,
    n_free = free_parameter_count(n_class, n_dim, sign_code),
    x = x,
    call = call)
  class(fit) <- "exlatent_fit"
  fit
}

rejection_message <- function(code) {
  switch(as.character(code),
         "-1" = "the library rejected the counts (at least 1 subject, 2 classes, 2 dimensions)",
         "-2" = "the library rejected start_level (it must be 1)",
         "-3" = "the posterior table or a parameter array is too large (2^31 cells or more)",
         "-4" = "a starting variance is not positive and finite",
         "-5" = "an observation is not finite",
         "-6" = "delta is 0 in constrained mode",
         "-7" = "the starting posterior table has a non-finite entry or sums to 0",
         "-8" = "not enough memory for the fit",
         sprintf("the library rejected the fit (code %d)", code))
}

dim_names <- function(x) {
  if (is.null(colnames(x))) paste0("dim", seq_len(ncol(x))) else colnames(x)
}
class_names <- function(n_class) paste0("class", seq_len(n_class))

# "1.3.2": the classes (from 1) of each dimension, dimension 1 first, in
# pattern-index order (the first dimension changes slowest).
pattern_names <- function(n_class, n_dim) {
  grid <- pattern_grid(n_class, n_dim)
  apply(grid, 1, paste, collapse = ".")
}

# Every pattern as a row of classes from 1, in pattern-index order.
pattern_grid <- function(n_class, n_dim) {
  levels <- rep(list(seq_len(n_class)), n_dim)
  grid <- as.matrix(rev(expand.grid(rev(levels))))
  dimnames(grid) <- NULL
  grid
}

# Weights: K diagonal weights (delta follows from them, the weights summing
# to 1); means and variances: two per cell, less the cells that code 0 fixes.
free_parameter_count <- function(n_class, n_dim, sign_code) {
  fixed <- if (is.null(sign_code)) 0L else sum(sign_code == 0L)
  n_class + 2L * (n_dim * n_class - fixed)
}
