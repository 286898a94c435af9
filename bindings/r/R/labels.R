# Names of classes and patterns, by the C++ API's labelling functions, as
# every interface of the library writes them.

# One name per class, in class order, for the fitted parameters `p` (their
# means order classes that share a code) and the sign codes (J x K, or NULL).
class_labels <- function(p, codes) {
  params <- list(pi_diag = as.double(p$pi_diag), delta = as.double(p$delta),
                 mu = p$mu, sigma2 = p$sigma2)
  .Call(exlatent_r_class_names, params, list(sign_codes = codes))
}

# A pattern's name: its classes' names joined by ".", dimension 1 first.
# `best` is a subjects x dimensions matrix of class numbers from 1.
pattern_labels <- function(best, names) {
  storage.mode(best) <- "integer"
  .Call(exlatent_r_pattern_names, best, enc2utf8(names))
}

# Every pattern's name, in pattern-index order (dimension 1 changes slowest).
pattern_labels_all <- function(names, n_dim) {
  pattern_labels(pattern_grid(length(names), n_dim), names)
}

# Every pattern as a row of class numbers from 1, in pattern-index order.
pattern_grid <- function(n_class, n_dim) {
  grid <- as.matrix(rev(expand.grid(rev(rep(list(seq_len(n_class)), n_dim)))))
  dimnames(grid) <- NULL
  grid
}

# The library's name of the per-dimension posterior column of each class on
# each dimension, dimension by dimension.
marginal_labels <- function(dims, n_class) {
  .Call(exlatent_r_dimension_labels, enc2utf8(as.character(dims)), as.integer(n_class))
}
