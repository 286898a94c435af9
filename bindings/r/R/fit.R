# Fit the exchangeable latent-class model by EM.
#
# x: numeric matrix or data frame, one row per subject, one column per
# dimension. classes: K, at least 2. signs: NULL (no constraints), one code
# per class for every dimension, or a dimensions x classes matrix; -1 keeps
# a mean <= 0, 1 keeps it >= 0, 0 fixes the cell at mean 0, variance 1.
# order: "e" starts every iteration with the expectation step, "m" with the
# maximisation step (from start$posterior). start: NULL for the library's
# default starting values, or list(pi_diag, delta, mu, sigma2[, posterior]).
# threads: worker threads, 0 (the default) to choose them from the CPUs this
# process may use; the result does not depend on it. trace: print the
# drivers' trace on standard output (exact numerics). numerics: "factorised"
# (any J, NA as missing) or "exact" (the drivers' bits). background
# (factorised): "uniform" or "product". marginals (factorised): also the
# per-dimension class posteriors.
exlatent_fit <- function(x, classes = 3, signs = c(-1, 0, 1), order = c("e", "m"),
                         start = NULL, max_iter = 500, tol = 1e-8, threads = 0,
                         trace = FALSE, numerics = c("factorised", "exact"),
                         background = c("uniform", "product"), marginals = FALSE) {
  call <- match.call()
  numerics <- match.arg(numerics)
  background <- match.arg(background)
  marginals <- check_flag(marginals, "marginals")
  if (numerics == "factorised") {
    trace <- check_flag(trace, "trace")
    if (trace) stop("trace needs numerics = \"exact\": factorised numerics have no trace",
                    call. = FALSE)
    return(fit_factorised(x, classes, signs, match.arg(order), start, max_iter, tol, threads,
                          background, marginals, call))
  }
  if (background != "uniform") {
    stop("background = \"product\" needs numerics = \"factorised\"", call. = FALSE)
  }
  if (marginals) stop("marginals needs numerics = \"factorised\"", call. = FALSE)
  x <- as_observations(x)
  order <- match.arg(order)
  n_class <- whole_number(classes, "classes", min = 2)
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  n_pattern <- pattern_count(n_subj, n_class, n_dim)
  sign_code <- as_sign_codes(signs, n_class, n_dim)
  max_iter <- check_iteration_cap(max_iter)
  tol <- check_tolerance(tol)
  threads <- thread_count(threads)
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

  out <- .C("exlatent_host_fit",
            n_subj = n_subj, n_class = n_class, n_dim = n_dim, x = as.double(t(x)),
            order = if (order == "m") 1L else 0L, constrain = if (constrained) 1L else 0L,
            sign_code = if (constrained) as.integer(t(sign_code)) else integer(n_dim * n_class),
            max_iter = max_iter, tol = tol, threads = threads, trace = as.integer(trace),
            pi_diag = as.double(start$pi_diag), delta = as.double(start$delta),
            mu = as.double(t(start$mu)), sigma2 = as.double(t(start$sigma2)),
            ez = if (order == "m") as.double(t(start$posterior)) else double(n_subj * n_pattern),
            loglik = 0, converged = 0L, iterations = 0L,
            history = double(history_capacity(max_iter)),
            history_capacity = history_capacity(max_iter), history_length = 0L,
            n_free = 0L, bic = 0, aic = 0, status = 0L, message = raw(512), message_size = 512L,
            NAOK = TRUE, PACKAGE = "exlatent")
  stop_on_status(out, fit = TRUE)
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
    posterior = if (n_pattern > 0)
      matrix(out$ez, out$n_subj, n_pattern, byrow = TRUE,
             dimnames = list(rownames(x), pattern_names(n_class, n_dim))),
    loglik = out$loglik,
    loglik_history = out$history[seq_len(out$history_length)],
    iterations = out$iterations,
    converged = out$converged == 1L,
    order = order,
    sign_code = sign_code,
    n_free = out$n_free,
    aic = out$aic,
    bic = out$bic,
    x = x,
    call = call,
    numerics = "exact")
  class(fit) <- "exlatent_fit"
  fit
}

# The whole log-likelihood history up to a million iterations; beyond, its
# beginning (a cap of 10^9 must not take 8 GB up front).
history_capacity <- function(max_iter) as.integer(min(max_iter, 1e6) + 2)

# Status of the library's routines: 0 done, 3 numerical breakdown, any
# other a failure; the message says what and where.
stop_on_status <- function(out, fit = FALSE) {
  if (out$status == 0L) return(invisible())
  message <- rawToChar(out$message[out$message != as.raw(0)])
  if (fit && out$status == 3L) {
    stop("the fit broke down: ", message, "; try other starting values", call. = FALSE)
  }
  stop(message, call. = FALSE)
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
