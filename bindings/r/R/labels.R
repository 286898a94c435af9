# Names of classes and patterns, by the C++ API's labelling functions, as
# every interface of the library writes them.

# One name per class, in class order, for the fitted parameters `p` (their
# means order classes that share a code) and the sign codes (J x K, or NULL);
# or the user's names, which the library checks (a refusal is an
# exlatent_invalid_input condition with its message).
class_labels <- function(p, codes, user_names = NULL) {
  params <- list(pi_diag = as.double(p$pi_diag), delta = as.double(p$delta),
                 mu = p$mu, sigma2 = p$sigma2)
  control <- list(sign_codes = codes, class_names = user_names)
  if (is.null(user_names)) return(.Call(exlatent_r_class_names, params, control))
  tryCatch(.Call(exlatent_r_class_names, params, control),
           error = function(e) stop_input(paste0("class_names: ", conditionMessage(e))))
}

# class_names as given: NULL, or a character vector without NA (the library
# checks the names themselves).
check_class_names <- function(class_names) {
  if (is.null(class_names)) return(NULL)
  if (!is.character(class_names) || anyNA(class_names)) {
    stop_input("class_names must be NULL or a character vector, one name per class")
  }
  enc2utf8(class_names)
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
