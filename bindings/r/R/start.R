# The library's default starting values for `classes` classes on x, as the
# C++ API computes them: a list with pi_diag, delta, nondiagonal_mass (0.5,
# the mass of all non-diagonal patterns; delta is its share of one, 0 where it
# underflows), mu and sigma2 (the last two dimensions x classes). Missing
# cells (NA) are left out of the quantiles and variances. signs as in
# exlatent_fit().
exlatent_start <- function(x, classes = 3, signs = c(-1, 0, 1)) {
  x <- as_observations(x, missing_allowed = TRUE)
  n_class <- whole_number(classes, "classes", min = 2)
  n_dim <- ncol(x)
  sign_code <- as_sign_codes(signs, n_class, n_dim)
  out <- .C("exlatent_host_default_start",
            n_subj = nrow(x), n_class = n_class, n_dim = n_dim, x = as.double(t(x)),
            sign_code = if (is.null(sign_code)) integer(n_dim * n_class)
                        else as.integer(t(sign_code)),
            has_signs = if (is.null(sign_code)) 0L else 1L,
            pi_diag = double(n_class), delta = 0, mu = double(n_dim * n_class),
            sigma2 = double(n_dim * n_class), status = 0L, message = raw(512),
            message_size = 512L, NAOK = TRUE, PACKAGE = "exlatent")
  stop_on_status(out)
  cells <- function(v) matrix(v, n_dim, n_class, byrow = TRUE,
                              dimnames = list(dim_names(x), class_names(n_class)))
  # exlatent::default_start puts half the prior mass off the diagonal.
  list(pi_diag = out$pi_diag, delta = out$delta, nondiagonal_mass = 0.5, mu = cells(out$mu),
       sigma2 = cells(out$sigma2))
}

# The posterior table under the starting values: the table that the first
# expectation step of an expectation-first fit computes from them.
start_posterior <- function(x, start, sign_code) {
  unname(posterior_table(x, start, sign_code))
}
