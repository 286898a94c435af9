# Names of classes and patterns, as every interface of the library writes
# them.

# One name per class, in class order, for the fitted parameters `p` and the
# sign codes (J x K, or NULL).
class_labels <- function(p, codes) paste0("class", seq_along(p$pi_diag) - 1L)

# A pattern's name: its classes' names joined by ".", dimension 1 first.
# `classes` is a subjects x dimensions matrix of class numbers from 1.
pattern_labels <- function(best, names) {
  apply(matrix(names[best], nrow(best)), 1, paste, collapse = ".")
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
