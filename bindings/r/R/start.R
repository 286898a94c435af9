# The library's default starting values for `classes` classes on x (see
# ?exlatent_start).
exlatent_start <- function(x, classes = 3, signs = "auto") {
  x <- as_observations(x, missing_allowed = TRUE)
  n_class <- whole_number(classes, "classes", min = 2)
  codes <- as_sign_codes(signs, n_class, ncol(x))
  start <- default_start(x, n_class, codes)
  names(start$pi_diag) <- class_labels(start, codes)
  dimnames(start$mu) <- dimnames(start$sigma2) <- list(dim_names(x), names(start$pi_diag))
  start[c("pi_diag", "delta", "nondiagonal_mass", "mu", "sigma2")]
}
