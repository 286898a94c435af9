# Fits the exchangeable latent-class model by EM through the C++ API.
exlatent_fit <- function(x, classes = 3, signs = "auto", numerics = c("factorised", "exact"),
                         background = c("uniform", "product", "both"), order = c("e", "m"),
                         null = c("theoretical", "empirical"), start = NULL, starts = 1,
                         seed = NULL, threads = 0, max_iter = 500, tol = 1e-8,
                         keep_posterior = FALSE, trace = FALSE, class_names = NULL,
                         select = c("icl", "bic"), null_classes = 1) {
  call <- match.call()
  background_given <- !missing(background)
  numerics <- match.arg(numerics)
  null <- if (missing(null)) NULL else match.arg(null)
  select <- match.arg(select)
  null_classes <- whole_number(null_classes, "null_classes", min = 1, max = 64)
  if (length(classes) > 1) {
    if (null_classes > 1) stop_input(sprintf("null_classes = %d: classes = A:B; give one K", null_classes))
    return(fit_classes(x, classes, signs, select, call, numerics = numerics, background = background,
                       order = order, null = null, start = start, starts = starts, seed = seed,
                       threads = threads, max_iter = max_iter, tol = tol,
                       keep_posterior = keep_posterior, trace = trace, class_names = class_names))
  }
  background <- match.arg(background)
  order <- match.arg(order)
  factorised <- numerics == "factorised"
  x <- as_observations(x, missing_allowed = factorised)
  n_class <- whole_number(classes, "classes", min = 2)
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  codes <- as_sign_codes(signs, n_class, n_dim)
  if (null_classes > 1) {
    # A null with heavy tails: a scale mixture of null_classes classes coded
    # 0, under the product background unless told otherwise, as the
    # command's --null-classes.
    what <- sprintf("null_classes = %d", null_classes)
    if (!factorised) {
      stop_input(paste(what, "needs numerics = \"factorised\": exact numerics fix the null at N(0, 1)"))
    }
    if (identical(null, "theoretical")) {
      stop_input(paste(what, "fits the null's classes: it needs null = \"empirical\", not \"theoretical\""))
    }
    if (!is.null(start)) {
      stop_input(paste0(what, ": start gives every class; give signs with the null's 0 repeated instead"))
    }
    if (is.null(codes)) stop_input(paste(what, "splits the class coded 0; signs = \"none\" has none"))
    if (is.matrix(signs)) stop_input(paste(what, "splits the class coded 0 of one code per class, not a matrix"))
    mixed <- .Call(exlatent_r_null_mixture_signs, codes[1, ], null_classes)
    if (is.character(mixed)) stop_input(mixed)
    n_class <- length(mixed)
    codes <- matrix(mixed, n_dim, n_class, byrow = TRUE)
    if (!background_given) background <- "product"
  }
  starts <- whole_number(starts, "starts", min = 1)
  seed <- if (starts > 1 || !is.null(seed)) check_seed(seed) else 0
  threads <- thread_count(threads)
  max_iter <- whole_number(max_iter, "max_iter", min = 0, max = .Machine$integer.max - 1)
  tol <- check_number(tol, "tol")
  keep_posterior <- check_flag(keep_posterior, "keep_posterior")
  trace <- check_flag(trace, "trace")
  if (!factorised && background != "uniform") {
    stop_input(sprintf("background = \"%s\" needs numerics = \"factorised\"", background))
  }
  null <- null_model(null, numerics, codes, n_class)
  class_names <- check_class_names(class_names)

  start_choice <- NULL
  if (is.null(start)) {
    chosen <- chosen_start(x, n_class, codes, background, null, tol, threads)
    start <- chosen$start
    start_choice <- chosen$choice
  } else {
    start <- as_params(start, n_class, n_dim)
  }
  # Names the library refuses are refused before the fit.
  if (!is.null(class_names)) class_labels(start, codes, class_names)
  start_table <- NULL
  if (!factorised && order == "m") {
    # An exact maximisation-first fit sets out from a posterior table: the
    # given one, or that of one expectation step at the starting values.
    start_table <- start_posterior_of(start, x, codes, n_class)
  }
  control <- list(numerics = if (factorised) 1L else 0L, order = if (order == "m") 1L else 0L,
                  background = match(background, c("uniform", "product", "both")) - 1L,
                  null = if (null == "empirical") 1L else 0L,
                  sign_codes = codes, max_iter = max_iter, tol = tol, threads = threads,
                  starts = starts, seed = seed, keep_posterior = keep_posterior,
                  marginals = FALSE, trace = trace, start_posterior = start_table,
                  n_pattern = as.double(n_class)^n_dim,
                  history_capacity = as.integer(min(max_iter, 1e6) + 2))
  out <- .Call(exlatent_r_fit, x, start, control)
  check_report(out)
  fit <- new_fit(out, x, codes, numerics, background, order, starts, seed, call, class_names)
  fit$null <- null
  fit$start_choice <- start_choice
  # The null of each dimension, fitted or fixed, and how well it fits.
  if (has_null_class(fit)) fit$null_fit <- null_fit(fit, threads = threads)
  if (background == "both") {
    # Both priors fitted: the lower BIC kept, each one's fit reported.
    fit$backgrounds <- data.frame(
      background = c("uniform", "product"), loglik = out$background_loglik, bic = out$background_bic,
      iterations = out$background_iterations,
      ending = c("converged", "iteration cap", "numerical breakdown")[out$background_ending + 1L])
  }
  # The automatic thread count came down to fit in memory: say so, as the
  # command does.
  if (nzchar(out$threads_note)) message(out$threads_note)
  if (fit$ending == "iteration cap") warn_unconverged(fit)
  fit
}

# The starting table of an exact maximisation-first fit.
start_posterior_of <- function(start, x, codes, n_class) {
  table <- start$posterior
  if (!is.null(table)) {
    n_pattern <- n_class^ncol(x)
    if (!is.matrix(table) || nrow(table) != nrow(x) || ncol(table) != n_pattern) {
      stop_input(sprintf("start$posterior must be a subjects x patterns matrix, %d x %.0f",
                         nrow(x), n_pattern))
    }
    storage.mode(table) <- "double"
    return(unname(table))
  }
  evaluation(x, start, codes, numerics = "exact", table = TRUE)$posterior
}

new_fit <- function(out, x, codes, numerics, background, order, starts, seed, call,
                    class_names = NULL) {
  # With both priors, the one the kept fit ran under.
  if (background == "both") background <- c("uniform", "product")[out$background_kept + 1L]
  n_subj <- nrow(x)
  n_dim <- ncol(x)
  n_class <- length(out$pi_diag)
  classes <- class_labels(out, codes, class_names)
  dims <- dim_names(x)
  cells <- function(m) {
    dimnames(m) <- list(dims, classes)
    m
  }
  fit <- list(
    pi_diag = stats::setNames(out$pi_diag, classes),
    delta = out$delta,
    nondiagonal_mass = out$nondiagonal_mass,
    log10_delta = out$log10_delta,
    background_weights = if (background == "product")
      stats::setNames(out$background_weights, classes),
    mu = cells(out$mu),
    sigma2 = cells(out$sigma2),
    loglik = out$loglik,
    loglik_history = out$history[seq_len(out$history_length)],
    iterations = out$iterations,
    converged = out$converged == 1L,
    ending = c("converged", "iteration cap", "numerical breakdown")[out$ending + 1L],
    n_free = out$n_free,
    aic = out$aic,
    bic = out$bic,
    icl = out$icl,
    diagonal_check = list(mass = out$nondiagonal_mass, split_subjects = out$split_subjects,
                          expected_share = out$expected_split_share,
                          poor_optimum = identical(out$poor_optimum, 1L)),
    starts = data.frame(loglik = out$start_loglik, iterations = out$start_iterations,
                        ending = c("converged", "iteration cap",
                                   "numerical breakdown")[out$start_ending + 1L]),
    threads = out$threads,
    threads_note = out$threads_note,
    classes = classes,
    best_classes = out$pattern + 1L,
    best_posterior = stats::setNames(out$best_posterior, rownames(x)),
    diagonal = out$diagonal,
    posterior = out$posterior,
    x = x,
    sign_codes = codes,
    numerics = numerics,
    background = background,
    order = order,
    seed = seed,
    call = call)
  dimnames(fit$best_classes) <- list(rownames(x), dims)
  dimnames(fit$diagonal) <- list(rownames(x), classes)
  if (!is.null(fit$posterior)) {
    dimnames(fit$posterior) <- list(rownames(x), pattern_labels_all(classes, n_dim))
  }
  class(fit) <- "exlatent_fit"
  fit
}

# The null class of a fit: the one asked for, else the command's default
# for these numerics and codes.
null_model <- function(null, numerics, codes, n_class) {
  if (!is.null(null)) return(null)
  empirical <- .Call(exlatent_r_default_null, if (numerics == "factorised") 1L else 0L, n_class,
                     list(sign_codes = codes))
  if (empirical == 1L) "empirical" else "theoretical"
}

# classes = A:B: a fit for every K from A to B, each from its default start
# with its default sign codes (or none) and default null, and the one with
# the lowest ICL or BIC kept, as the command's --classes A:B does; the kept
# fit carries the table of every K's fit.
fit_classes <- function(x, classes, signs, select, call, start, trace, class_names, null, ...) {
  if (!is.numeric(classes) || anyNA(classes) || any(classes != round(classes)) ||
      classes[1] < 2 || any(diff(classes) != 1)) {
    stop_input(sprintf(paste("classes must be one whole number of classes, at least 2, or a range",
                             "A:B of them (e.g. 2:5), not %s"), paste(format(classes), collapse = ", ")))
  }
  if (!is.null(start)) stop_input("classes = A:B fits each K from its default start; start gives one K")
  if (!(identical(signs, "auto") || identical(signs, "none") || is.null(signs))) {
    stop_input("classes = A:B takes each K's default sign codes (signs = \"auto\") or signs = \"none\"")
  }
  if (!identical(trace, FALSE)) stop_input("classes = A:B: trace follows one fit; give one K")
  if (!is.null(class_names)) stop_input("classes = A:B: class_names names the classes of one K")
  fits <- list()
  rows <- NULL
  for (k in classes) {
    fit <- if (is.null(null)) exlatent_fit(x, classes = k, signs = signs, ...)
           else exlatent_fit(x, classes = k, signs = signs, null = null, ...)
    rows <- rbind(rows, data.frame(K = as.integer(k), loglik = fit$loglik, free_parameters = fit$n_free,
                                   bic = fit$bic, icl = fit$icl, aic = fit$aic,
                                   iterations = fit$iterations, ending = fit$ending,
                                   stringsAsFactors = FALSE))
    fits[[length(fits) + 1L]] <- fit
  }
  kept <- .Call(exlatent_r_select_model, as.list(rows), if (select == "bic") 1L else 0L)
  fit <- fits[[kept]]
  fit$models <- rows
  fit$select <- select
  fit$call <- call
  fit
}

# The command's default start: the best of the library's candidate starts
# after a short run on a sample, with how each candidate went.
chosen_start <- function(x, n_class, codes, background, null, tol, threads) {
  control <- list(sign_codes = codes,
                  background = match(background, c("uniform", "product", "both")) - 1L,
                  null = if (null == "empirical") 1L else 0L, tol = tol, threads = threads)
  out <- .Call(exlatent_r_choose_start, x, n_class, control)
  check_report(out)
  candidates <- data.frame(
    placement = out$placement, nondiagonal_mass = out$candidate_mass,
    loglik = out$candidate_loglik,
    ending = c("converged", "iteration cap", "numerical breakdown")[out$candidate_ending + 1L],
    stringsAsFactors = FALSE)
  list(start = list(pi_diag = out$pi_diag, delta = out$delta,
                    nondiagonal_mass = out$nondiagonal_mass, mu = out$mu, sigma2 = out$sigma2,
                    background_weights = NULL),
       choice = list(start = list(pi_diag = out$pi_diag, nondiagonal_mass = out$nondiagonal_mass,
                                  mu = out$mu, sigma2 = out$sigma2),
                     placement = out$placement[out$chosen],
                     nondiagonal_mass = out$candidate_mass[out$chosen],
                     chosen = out$chosen, candidates = candidates, subjects = out$subjects,
                     iterations = out$iterations))
}

# The library's starting values for K classes on x.
default_start <- function(x, n_class, codes) {
  out <- .Call(exlatent_r_default_start, x, n_class, list(sign_codes = codes))
  check_report(out)
  list(pi_diag = out$pi_diag, delta = out$delta, nondiagonal_mass = out$nondiagonal_mass,
       mu = out$mu, sigma2 = out$sigma2, background_weights = NULL)
}

# The model evaluated at fixed parameters `p` (as_params' form) on the
# subjects of x: per-subject log-likelihoods, summaries, and on request the
# per-dimension posteriors and the table.
evaluation <- function(x, p, codes, numerics, table = FALSE, marginals = FALSE, threads = 0) {
  control <- list(numerics = if (numerics == "factorised") 1L else 0L, sign_codes = codes,
                  threads = thread_count(threads), keep_posterior = table, marginals = marginals,
                  n_pattern = as.double(length(p$pi_diag))^ncol(x))
  out <- .Call(exlatent_r_posterior, x, p, control)
  check_report(out)
  out
}
