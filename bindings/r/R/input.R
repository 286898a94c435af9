# From R's values to the arrays the compiled routines read. Checks here are
# the ones only R can make (types, shapes, R's names); the values themselves
# are checked by the C++ API, whose message comes back as the error.

# x as a double matrix, one row per subject. missing_allowed: NA is a
# missing cell (factorised numerics); otherwise an NA cell is refused here,
# naming it as R does, as is an infinite cell.
as_observations <- function(x, missing_allowed, arg = "x") {
  if (is.data.frame(x)) {
    for (name in names(x)) {
      column <- x[[name]]
      if (!is.numeric(column) || is.factor(column) || !is.null(dim(column))) {
        stop_input(sprintf("%s: column %s is %s, not numeric", arg, sQuote(name, FALSE),
                           paste(class(column), collapse = "/")))
      }
    }
    ids <- attr(x, "row.names")
    x <- as.matrix(x)
    if (is.integer(ids)) rownames(x) <- NULL
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    stop_input(sprintf("%s must be a numeric matrix or data frame, one row per subject, not %s",
                       arg, paste(class(x), collapse = "/")))
  }
  if (!missing_allowed && anyNA(x)) {
    at <- which(is.na(x), arr.ind = TRUE)[1, ]
    stop_input(sprintf(paste("%s[%d, %s] is NA: exact numerics need every cell observed;",
                             "numerics = \"factorised\" takes NA as a missing cell"),
                       arg, at[[1]], cell_column(x, at[[2]])))
  }
  if (any(is.infinite(x))) {
    at <- which(is.infinite(x), arr.ind = TRUE)[1, ]
    stop_input(sprintf("%s[%d, %s] is %s: every cell must be a finite number%s", arg, at[[1]],
                       cell_column(x, at[[2]]), format(x[at[[1]], at[[2]]]),
                       if (missing_allowed) " or NA" else ""))
  }
  storage.mode(x) <- "double"
  x
}

cell_column <- function(x, j) {
  if (is.null(colnames(x))) as.character(j) else deparse(colnames(x)[j])
}

dim_names <- function(x) {
  if (is.null(colnames(x))) paste0("dim", seq_len(ncol(x))) else colnames(x)
}

whole_number <- function(value, name, min, max = .Machine$integer.max) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) ||
      value != round(value) || value < min || value > max) {
    stop_input(sprintf("%s must be a single whole number from %s to %s, not %s", name,
                       format(min), format(max), paste(format(value), collapse = ", ")))
  }
  as.integer(value)
}

check_number <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value)) {
    stop_input(sprintf("%s must be a single number", name))
  }
  as.double(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    stop_input(sprintf("%s must be TRUE or FALSE", name))
  }
  value
}

# Worker threads: 0 (automatic) up to 4096, any count above the CPUs
# included. Under R CMD check (_R_CHECK_LIMIT_CORES_) the automatic count
# is at most 2, as CRAN's policy asks.
thread_count <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) ||
      threads != round(threads) || threads < 0 || threads > 4096) {
    stop_input(sprintf("threads must be a single whole number from 0 (automatic) to 4096, not %s",
                       paste(format(threads), collapse = ", ")))
  }
  threads <- as.integer(threads)
  if (threads == 0L && limit_cores()) threads <- min(2L, available_cpus())
  threads
}

limit_cores <- function() {
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(check) && check != "false"
}

available_cpus <- function() .Call(exlatent_r_available_cpus)

# A seed for the library's generator: a whole number from 0 to 2^53 (every
# such number is exact as a double). NULL draws one from R's generator, so
# that set.seed() makes the result reproducible.
check_seed <- function(seed) {
  if (is.null(seed)) return(floor(stats::runif(1, 0, 2^31)))
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed != round(seed) ||
      seed < 0 || seed > 2^53) {
    stop_input(sprintf("seed must be NULL or a single whole number from 0 to 2^53, not %s",
                       paste(format(seed), collapse = ", ")))
  }
  as.double(seed)
}

# Sign codes as the J x K integer matrix, or NULL for none. `signs` is
# "auto" (the library's default for K classes), NULL or "none", one code per
# class, or a J x K matrix.
as_sign_codes <- function(signs, n_class, n_dim) {
  if (identical(signs, "auto")) signs <- default_signs(n_class)
  if (is.null(signs) || identical(signs, "none")) return(NULL)
  if (!is.numeric(signs) || anyNA(signs) || any(signs != round(signs))) {
    stop_input(paste("signs must be \"auto\", \"none\", NULL or whole numbers: -1 (mean <= 0),",
                     "0 (mean 0, variance 1), 1 (mean >= 0)"))
  }
  # Checked before the conversion to integer, which turns 2^32 into NA.
  outside <- which(!(signs %in% c(-1, 0, 1)))
  if (length(outside) > 0) {
    at <- if (is.matrix(signs)) paste(arrayInd(outside[1], dim(signs)), collapse = ", ")
          else outside[1]
    stop_input(sprintf(paste("signs[%s] = %s: sign codes are -1 (mean <= 0), 0 (mean 0, variance 1)",
                             "and 1 (mean >= 0)"), at, format(signs[outside[1]], scientific = FALSE)))
  }
  if (is.matrix(signs)) {
    if (!identical(dim(signs), c(n_dim, n_class))) {
      stop_input(sprintf("signs is a %d x %d matrix; it must be dimensions x classes, %d x %d",
                         nrow(signs), ncol(signs), n_dim, n_class))
    }
    codes <- signs
  } else {
    if (length(signs) != n_class) {
      stop_input(sprintf(paste("signs has %d code(s) but classes = %d: give one code per class,",
                               "a dimensions x classes matrix, or \"none\""), length(signs), n_class))
    }
    codes <- matrix(signs, n_dim, n_class, byrow = TRUE)
  }
  storage.mode(codes) <- "integer"
  dimnames(codes) <- NULL
  codes
}

# The library's default sign codes for K classes (NULL: none).
default_signs <- function(n_class) .Call(exlatent_r_default_signs, as.integer(n_class))

# Parameters as the compiled routines read them: pi_diag, delta and
# nondiagonal_mass (either may be absent), mu and sigma2 as J x K matrices,
# background_weights or NULL. `p` is a list of them or an exlatent_fit.
as_params <- function(p, n_class, n_dim, arg = "start") {
  if (!is.list(p)) stop_input(sprintf("%s must be NULL, a list of starting values or a fit", arg))
  has_mass <- !is.null(p$nondiagonal_mass)
  needed <- c("pi_diag", if (!has_mass) "delta", "mu", "sigma2")
  absent <- setdiff(needed, names(p)[!vapply(p[names(p)], is.null, logical(1))])
  if (length(absent) > 0) stop_input(sprintf("%s lacks %s", arg, paste(absent, collapse = ", ")))
  reals <- function(v, name, len) {
    if (!is.numeric(v) || length(v) != len) {
      stop_input(sprintf("%s$%s must hold %d number(s)", arg, name, len))
    }
    as.double(v)
  }
  cells <- function(v, name) {
    if (!is.matrix(v) || nrow(v) != n_dim || ncol(v) != n_class) {
      stop_input(sprintf("%s$%s must be a dimensions x classes matrix, %d x %d", arg, name,
                         n_dim, n_class))
    }
    matrix(reals(v, name, n_dim * n_class), n_dim, n_class)
  }
  list(pi_diag = reals(unname(p$pi_diag), "pi_diag", n_class),
       delta = if (is.null(p$delta)) 0 else reals(p$delta, "delta", 1),
       nondiagonal_mass = if (has_mass) reals(p$nondiagonal_mass, "nondiagonal_mass", 1),
       mu = cells(p$mu, "mu"), sigma2 = cells(p$sigma2, "sigma2"),
       background_weights = if (!is.null(p$background_weights))
         reals(unname(p$background_weights), "background_weights", n_class),
       posterior = p$posterior)
}
