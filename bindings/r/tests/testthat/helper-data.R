# Subjects around -2, 0 and 2 on every dimension, plus a few mixed ones.
three_groups <- function(n_per_group = 12, n_dim = 2, seed = 7) {
  set.seed(seed)
  centres <- rep(c(-2, 0, 2), each = n_per_group)
  x <- centres + matrix(rnorm(length(centres) * n_dim, sd = 0.7), ncol = n_dim)
  mixed <- matrix(sample(c(-2, 0, 2), 4 * n_dim, replace = TRUE), ncol = n_dim) +
    matrix(rnorm(4 * n_dim, sd = 0.7), ncol = n_dim)
  rbind(x, mixed)
}

# A start unlike the default one, with a posterior table for exact order "m".
explicit_start <- function(x, classes, signs, order) {
  p <- exlatent_start(x, classes, signs)
  start <- list(pi_diag = unname(p$pi_diag) * 0.9, delta = p$delta * 1.1,
                mu = unname(p$mu) * 0.8, sigma2 = unname(p$sigma2) * 1.5)
  if (order == "m") {
    first <- capped(exlatent_fit(x, classes, signs, numerics = "exact", start = start,
                                 max_iter = 1, keep_posterior = TRUE))
    start$posterior <- unname(predict(first, type = "posterior"))
  }
  start
}

# A fit stopped on purpose at its iteration cap: its warning is expected.
capped <- function(expr) {
  withCallingHandlers(expr, exlatent_convergence_warning = function(w) invokeRestart("muffleWarning"))
}

sign_matrix <- function(signs, n_dim) {
  if (is.null(signs)) NULL else matrix(as.integer(signs), n_dim, length(signs), byrow = TRUE)
}

# Every pattern as a row of classes from 1, in pattern-index order.
pattern_grid_of <- function(n_class, n_dim) {
  as.matrix(rev(expand.grid(rev(rep(list(seq_len(n_class)), n_dim)))))
}
