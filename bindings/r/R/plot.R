# which = "loglik": the log-likelihood by iteration (0 is the start);
# "densities": for each dimension the histogram of the observations with the
# fitted class densities, each weighted by the prior mass of its class on
# that dimension, and their sum.
plot.exlatent_fit <- function(x, which = c("loglik", "densities"), ...) {
  which <- match.arg(which, several.ok = TRUE)
  panels <- ("loglik" %in% which) + if ("densities" %in% which) ncol(x$x) else 0
  old <- par(mfrow = grDevices::n2mfrow(panels))
  on.exit(par(old))
  if ("loglik" %in% which) {
    plot(seq_along(x$loglik_history) - 1, x$loglik_history, type = "b", pch = 20,
         xlab = "iteration", ylab = "log-likelihood", main = "EM log-likelihood", ...)
  }
  if ("densities" %in% which) {
    n_class <- length(x$pi_diag)
    n_dim <- ncol(x$x)
    # Prior mass of class k on one dimension: its diagonal pattern plus the
    # share of the non-diagonal mass that puts class k there: mass / K under
    # the exchangeable prior (no K^(J-1) to overflow), mass (w_k - w_k^J) /
    # (1 - sum w^J) under the product background.
    off <- if (!is.null(x$nondiagonal_mass)) x$nondiagonal_mass
           else x$delta * (n_class^n_dim - n_class)
    w <- x$background_weights
    mass <- x$pi_diag + if (is.null(w)) off / n_class else off * (w - w^n_dim) / (1 - sum(w^n_dim))
    colours <- hcl.colors(n_class, "Dark 3")
    for (j in seq_len(n_dim)) {
      observed <- x$x[, j][!is.na(x$x[, j])]  # missing cells are left out
      h <- hist(observed, breaks = "FD", plot = FALSE)
      grid <- seq(min(h$breaks), max(h$breaks), length.out = 400)
      dens <- vapply(seq_len(n_class), function(k)
        mass[k] * dnorm(grid, x$mu[j, k], sqrt(x$sigma2[j, k])), numeric(length(grid)))
      dens <- matrix(dens, ncol = n_class)
      top <- max(h$density, rowSums(dens), na.rm = TRUE)
      plot(h, freq = FALSE, ylim = c(0, top), border = "grey60", col = "grey90",
           main = rownames(x$mu)[j], xlab = "observation")
      for (k in seq_len(n_class)) lines(grid, dens[, k], col = colours[k], lwd = 2)
      lines(grid, rowSums(dens), lty = 2)
      legend("topright", legend = c(names(x$pi_diag), "sum"), col = c(colours, "black"),
             lty = c(rep(1, n_class), 2), bty = "n", cex = 0.8)
    }
  }
  invisible(x)
}
