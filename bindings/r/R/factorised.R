# Factorised numerics: the same model and EM steps from per-dimension
# products, for any number of dimensions, with NA as a missing cell. Nothing
# of size K^J is made unless the posterior table is small (at most
# table_limit entries).

table_limit <- 2^24

fit_factorised <- function(x, classes, signs, order, start, max_iter, tol, threads, background,
                           marginals, call) {
  x <- as_observations(x, missing_allowed = TRUE)
  n_class <- whole_number(classes, "classes", min = 2)
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  sign_code <- as_sign_codes(signs, n_class, n_dim)
  max_iter <- check_iteration_cap(max_iter)
  tol <- check_tolerance(tol)
  threads <- thread_count(threads)
  constrained <- !is.null(sign_code)
  if (is.null(start)) start <- exlatent_start(x, n_class, sign_code)
  start <- check_factorised_start(start, n_class, n_dim)
  if (constrained && start$nondiagonal_mass == 0) {
    stop("the start's non-diagonal mass must not be 0 when signs are given", call. = FALSE)
  }
  weights <- if (background == "product") start$background_weights else NULL
  n_pattern <- n_class^n_dim
  table <- n_subj * n_pattern <= table_limit

  out <- .C("exlatent_host_fit_factorised",
            n_subj = n_subj, n_class = n_class, n_dim = n_dim, x = as.double(t(x)),
            order = if (order == "m") 1L else 0L, constrain = if (constrained) 1L else 0L,
            sign_code = if (constrained) as.integer(t(sign_code)) else integer(n_dim * n_class),
            max_iter = max_iter, tol = tol, threads = threads,
            background = if (background == "product") 1L else 0L,
            has_background_weights = if (is.null(weights)) 0L else 1L,
            pi_diag = as.double(start$pi_diag), mass = as.double(start$nondiagonal_mass),
            delta = 0, log10_delta = 0,
            mu = as.double(t(start$mu)), sigma2 = as.double(t(start$sigma2)),
            background_weights = if (is.null(weights)) double(n_class) else as.double(weights),
            loglik = 0, converged = 0L, iterations = 0L,
            history = double(history_capacity(max_iter)),
            history_capacity = history_capacity(max_iter), history_length = 0L,
            n_free = 0L, bic = 0, aic = 0,
            best_pattern = integer(n_subj * n_dim), best_posterior = double(n_subj),
            diagonal_posterior = double(n_subj * n_class),
            want_marginals = if (marginals) 1L else 0L,
            marginals = double(if (marginals) n_subj * n_dim * n_class else 1),
            want_table = if (table) 1L else 0L, ez = double(if (table) n_subj * n_pattern else 1),
            status = 0L, message = raw(512), message_size = 512L,
            NAOK = TRUE, PACKAGE = "exlatent")
  stop_on_status(out, fit = TRUE)
  fit <- new_fit(x, out, if (table) n_pattern else 0, sign_code, order, call)
  fit$numerics <- "factorised"
  fit$nondiagonal_mass <- out$mass
  fit$log10_delta <- out$log10_delta
  if (background == "product") {
    fit$background_weights <- stats::setNames(out$background_weights, class_names(n_class))
  }
  answers <- factorised_answers(out, x, rownames(fit$mu), names(fit$pi_diag), marginals)
  fit[names(answers)] <- answers
  if (!table) fit["posterior"] <- list(NULL)
  fit
}

# The summaries (and marginals) that a factorised routine wrote, as matrices.
factorised_answers <- function(out, x, dims, classes, marginals) {
  n_subj <- out$n_subj
  n_dim <- out$n_dim
  n_class <- out$n_class
  answers <- list(
    pattern = matrix(out$best_pattern + 1L, n_subj, n_dim, byrow = TRUE,
                     dimnames = list(rownames(x), dims)),
    best_posterior = stats::setNames(out$best_posterior, rownames(x)),
    diagonal = matrix(out$diagonal_posterior, n_subj, n_class, byrow = TRUE,
                      dimnames = list(rownames(x), classes)))
  if (marginals) {
    labels <- unlist(lapply(dims, function(d) vapply(seq_len(n_class) - 1L,
                                                     function(k) dimension_class_label(d, k),
                                                     character(1))))
    answers$marginals <- matrix(out$marginals, n_subj, n_dim * n_class, byrow = TRUE,
                                dimnames = list(rownames(x), labels))
  }
  answers
}

# The library's name of the per-dimension posterior column of class k (from
# 0, as the library numbers classes) on dimension `dimension`.
dimension_class_label <- function(dimension, k) {
  name <- charToRaw(enc2utf8(as.character(dimension)))
  out <- .C("exlatent_host_dimension_class_label", dimension = name,
            dimension_size = length(name), class_index = as.integer(k),
            label = raw(length(name) + 32L), label_size = length(name) + 32L,
            PACKAGE = "exlatent")
  rawToChar(out$label[out$label != as.raw(0)])
}

# A factorised start: pi_diag, mu, sigma2 and the non-diagonal mass (or
# delta, from which it is derived), optionally background_weights.
check_factorised_start <- function(start, n_class, n_dim) {
  if (!is.list(start)) stop("start must be NULL or a list of starting values", call. = FALSE)
  has_mass <- !is.null(start$nondiagonal_mass)
  needed <- c("pi_diag", if (!has_mass) "delta", "mu", "sigma2")
  missing_parts <- setdiff(needed, names(start))
  if (length(missing_parts) > 0) {
    stop(sprintf("start lacks %s", paste(missing_parts, collapse = ", ")), call. = FALSE)
  }
  real <- function(v, name, len) {
    if (!is.numeric(v) || length(v) != len || any(!is.finite(v))) {
      stop(sprintf("start$%s must hold %d finite number(s)", name, len), call. = FALSE)
    }
    as.double(v)
  }
  cells <- function(v, name) {
    if (!is.matrix(v) || nrow(v) != n_dim || ncol(v) != n_class) {
      stop(sprintf("start$%s must be a dimensions x classes matrix, %d x %d",
                   name, n_dim, n_class), call. = FALSE)
    }
    real(v, name, n_dim * n_class)
    v
  }
  start$pi_diag <- real(start$pi_diag, "pi_diag", n_class)
  start$mu <- cells(start$mu, "mu")
  start$sigma2 <- cells(start$sigma2, "sigma2")
  if (any(start$sigma2 <= 0)) stop("start$sigma2 must be positive", call. = FALSE)
  if (has_mass) {
    start$nondiagonal_mass <- real(start$nondiagonal_mass, "nondiagonal_mass", 1)
  } else {
    delta <- real(start$delta, "delta", 1)
    count <- n_class^n_dim - n_class
    start$nondiagonal_mass <- if (delta == 0) 0 else
      if (is.finite(count)) delta * count else exp(log(delta) + n_dim * log(n_class))
  }
  if (!is.null(start$background_weights)) {
    start$background_weights <- real(start$background_weights, "background_weights", n_class)
  }
  start
}

# The factorised answers for new subjects under the parameters of a fit.
factorised_under <- function(object, x, table) {
  n_class <- length(object$pi_diag)
  n_dim <- ncol(x)
  n_subj <- nrow(x)
  n_pattern <- n_class^n_dim
  if (table && n_subj * n_pattern > table_limit) {
    stop(sprintf("the posterior table of %d subjects x %.0f patterns is too large (limit %.0f)",
                 n_subj, n_pattern, table_limit), call. = FALSE)
  }
  weights <- object$background_weights
  out <- .C("exlatent_host_posterior_factorised",
            n_subj = n_subj, n_class = n_class, n_dim = n_dim, x = as.double(t(x)),
            pi_diag = as.double(unname(object$pi_diag)),
            mass = as.double(object$nondiagonal_mass),
            mu = as.double(t(object$mu)), sigma2 = as.double(t(object$sigma2)),
            has_background_weights = if (is.null(weights)) 0L else 1L,
            background_weights = if (is.null(weights)) double(n_class) else as.double(weights),
            threads = 0L, subject_loglik = double(n_subj), loglik = 0,
            best_pattern = integer(n_subj * n_dim), best_posterior = double(n_subj),
            diagonal_posterior = double(n_subj * n_class), want_marginals = 0L,
            marginals = double(1), want_table = if (table) 1L else 0L,
            ez = double(if (table) n_subj * n_pattern else 1),
            status = 0L, message = raw(512), message_size = 512L,
            NAOK = TRUE, PACKAGE = "exlatent")
  stop_on_status(out)
  answers <- factorised_answers(out, x, rownames(object$mu), names(object$pi_diag), FALSE)
  if (table) {
    answers$posterior <- matrix(out$ez, n_subj, n_pattern, byrow = TRUE,
                                dimnames = list(rownames(x), pattern_names(n_class, n_dim)))
  }
  answers
}
