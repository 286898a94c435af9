# Argument checks of exlatent_fit(), each stopping with a message that names
# the argument, before anything reaches compiled code.

# missing_allowed (factorised numerics): NA and NaN are missing cells.
as_observations <- function(x, missing_allowed = FALSE) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      stop(sprintf("x: column(s) %s are not numeric",
                   paste(sQuote(names(x)[!numeric_cols]), collapse = ", ")), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop("x must be a numeric matrix or data frame with one row per subject", call. = FALSE)
  }
  if (nrow(x) < 1) stop("x has no rows (subjects)", call. = FALSE)
  if (ncol(x) < 2) {
    stop(sprintf("x has %d column(s); the model needs at least 2 dimensions", ncol(x)),
         call. = FALSE)
  }
  bad <- which(if (missing_allowed) is.infinite(x) else !is.finite(x), arr.ind = TRUE)
  if (nrow(bad) > 0) {
    hint <- if (is.na(x[bad[1, 1], bad[1, 2]]))
      "; numerics = \"factorised\" takes NA as a missing cell" else ""
    stop(sprintf("x has %d missing or non-finite value(s), the first in row %d, column %d%s",
                 nrow(bad), bad[1, 1], bad[1, 2], hint), call. = FALSE)
  }
  storage.mode(x) <- "double"
  x
}

whole_number <- function(value, name, min, max = .Machine$integer.max) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) ||
      value != round(value) || value < min || value > max) {
    stop(sprintf("%s must be a single whole number from %s to %s", name,
                 format(min), format(max)), call. = FALSE)
  }
  as.integer(value)
}

# Worker threads: 0 (automatic) up to 4096, any count above the CPUs
# included; the refused value is named.
thread_count <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) ||
      threads != round(threads) || threads < 0 || threads > 4096) {
    stop(sprintf("threads must be a single whole number from 0 (automatic) to 4096, not %s",
                 paste(format(threads), collapse = ", ")), call. = FALSE)
  }
  as.integer(threads)
}

# The number of class patterns K^J, as the library computes it, and a check
# that the posterior table and the parameter arrays stay addressable.
pattern_count <- function(n_subj, n_class, n_dim) {
  n_pattern <- floor(n_class^n_dim)
  if (n_pattern * n_subj >= 2^31) {
    stop(sprintf(paste("%d classes on %d dimensions give %.0f patterns; with %d subjects",
                       "the posterior table of %.0f cells is too large (limit 2^31 - 1)"),
                 n_class, n_dim, n_pattern, n_subj, n_pattern * n_subj), call. = FALSE)
  }
  as.integer(n_pattern)
}

# Sign codes as the J x K integer matrix (rows dimensions), or NULL for the
# unconstrained fit. `signs` is NULL, one code per class, or a J x K matrix.
as_sign_codes <- function(signs, n_class, n_dim) {
  if (is.null(signs)) return(NULL)
  if (!is.numeric(signs) || anyNA(signs) || any(signs != round(signs))) {
    stop("signs must hold whole numbers: -1 (mean <= 0), 0 (mean 0, variance 1), 1 (mean >= 0)",
         call. = FALSE)
  }
  # Checked before the conversion to integer, which turns 2^32 into NA.
  outside <- which(!(signs %in% c(-1, 0, 1)))
  if (length(outside) > 0) {
    at <- if (is.matrix(signs)) {
      paste(arrayInd(outside[1], dim(signs)), collapse = ", ")
    } else {
      outside[1]
    }
    stop(sprintf(paste("signs[%s] = %s: sign codes are -1 (mean <= 0), 0 (mean 0, variance 1)",
                       "and 1 (mean >= 0)"), at, format(signs[outside[1]], scientific = FALSE)),
         call. = FALSE)
  }
  if (is.matrix(signs)) {
    if (!identical(dim(signs), c(n_dim, n_class))) {
      stop(sprintf("signs is a %d x %d matrix; it must be dimensions x classes, %d x %d",
                   nrow(signs), ncol(signs), n_dim, n_class), call. = FALSE)
    }
    codes <- signs
  } else {
    if (length(signs) != n_class) {
      stop(sprintf(paste("signs has %d code(s) but classes = %d: give one code per class,",
                         "a dimensions x classes matrix, or NULL for no constraints"),
                   length(signs), n_class), call. = FALSE)
    }
    codes <- matrix(signs, n_dim, n_class, byrow = TRUE)
  }
  storage.mode(codes) <- "integer"
  codes
}

check_number <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value)) {
    stop(sprintf("%s must be a single number", name), call. = FALSE)
  }
  as.double(value)
}

# The C++ API's range checks, with its messages: a host sees the same
# refusal whichever way it calls the library.
real_text <- function(v) {
  if (is.infinite(v)) return(if (v > 0) "inf" else "-inf")
  sprintf("%g", v)
}

check_tolerance <- function(tol) {
  tol <- check_number(tol, "tol")
  if (!is.finite(tol) || tol < 0) {
    stop(sprintf("tol = %s: must be a number >= 0 and finite", real_text(tol)), call. = FALSE)
  }
  tol
}

check_iteration_cap <- function(max_iter, max = .Machine$integer.max - 1) {
  if (!is.numeric(max_iter) || length(max_iter) != 1 || is.na(max_iter) ||
      max_iter != round(max_iter)) {
    stop(sprintf("max_iter must be a single whole number from 0 to %s", format(max)),
         call. = FALSE)
  }
  if (max_iter < 0) {
    stop(sprintf("max_iter = %s: must be 0 or more", format(max_iter, scientific = FALSE)),
         call. = FALSE)
  }
  if (max_iter > max) {
    stop(sprintf("max_iter = %s: must be at most %s", format(max_iter, scientific = FALSE),
                 format(max)), call. = FALSE)
  }
  as.integer(max_iter)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    stop(sprintf("%s must be TRUE or FALSE", name), call. = FALSE)
  }
  value
}

# Starting values: a list with pi_diag (K), delta (1), mu and sigma2 (J x K
# matrices, rows dimensions), and for order "m" posterior (N x K^J).
check_start <- function(start, n_subj, n_class, n_dim, n_pattern, order) {
  if (!is.list(start)) stop("start must be NULL or a list of starting values", call. = FALSE)
  needed <- c("pi_diag", "delta", "mu", "sigma2")
  missing_parts <- setdiff(needed, names(start))
  if (length(missing_parts) > 0) {
    stop(sprintf("start lacks %s", paste(missing_parts, collapse = ", ")), call. = FALSE)
  }
  real <- function(v, name, len) {
    if (!is.numeric(v) || length(v) != len || any(!is.finite(v))) {
      stop(sprintf("start$%s must hold %d finite number(s)", name, len), call. = FALSE)
    }
  }
  cells <- function(v, name) {
    if (!is.matrix(v) || !identical(dim(v), c(n_dim, n_class))) {
      stop(sprintf("start$%s must be a dimensions x classes matrix, %d x %d",
                   name, n_dim, n_class), call. = FALSE)
    }
    real(v, name, n_dim * n_class)
  }
  real(start$pi_diag, "pi_diag", n_class)
  real(start$delta, "delta", 1)
  cells(start$mu, "mu")
  cells(start$sigma2, "sigma2")
  if (any(start$sigma2 <= 0)) stop("start$sigma2 must be positive", call. = FALSE)
  if (order == "m") {
    p <- start$posterior
    if (is.null(p)) {
      stop("order \"m\" starts from a posterior table: give start$posterior", call. = FALSE)
    }
    if (!is.matrix(p) || !identical(dim(p), c(n_subj, n_pattern))) {
      stop(sprintf("start$posterior must be a subjects x patterns matrix, %d x %d",
                   n_subj, n_pattern), call. = FALSE)
    }
    real(p, "posterior", n_subj * n_pattern)
    if (sum(p) == 0) stop("start$posterior must not sum to 0", call. = FALSE)
  }
  start
}
