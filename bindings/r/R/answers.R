# The answers users come for, computed by the C++ API from a fit: concordance
# with an error rate, replication in r of J dimensions, and how well the
# null class fits.

# The fit's sign codes for the answers that measure against a null class.
# A fit without codes passes codes that leave every class free, so that the
# library refuses it with its own message.
answer_codes <- function(fit) {
  if (is.null(fit$sign_codes)) matrix(2L, ncol(fit$x), length(fit$pi_diag)) else fit$sign_codes
}

concordance_of <- function(fit, replication = FALSE, level = 0.05, threads = 0) {
  if (!inherits(fit, "exlatent_fit")) stop_input("fit must be an exlatent_fit")
  control <- list(sign_codes = answer_codes(fit), replication = replication,
                  level = as.double(level), threads = thread_count(threads))
  out <- .Call(exlatent_r_concordance, fit$x, fit_params(fit), control)
  check_report(out)
  out
}

subject_ids <- function(x) {
  if (is.null(rownames(x))) seq_len(nrow(x)) else rownames(x)
}

check_level <- function(level, name) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    stop_input(sprintf("%s must be a single number between 0 and 1, not %s", name,
                       paste(format(level), collapse = ", ")))
  }
  as.double(level)
}

direction_words <- function(direction) c("down", NA, "up")[direction + 2L]

# Every subject, in the order of the data: the direction of its likelier
# concordance, the posteriors of concordant up and down, its local FDR, its
# rank by local FDR and the Bayesian FDR of the list cut at that rank.
concordance_table <- function(fit, threads = 0) {
  c <- concordance_of(fit, threads = threads)
  rank <- integer(length(c$order))
  rank[c$order] <- seq_along(c$order)
  posterior <- ifelse(c$direction > 0, c$up, c$down)
  data.frame(subject = subject_ids(fit$x), direction = direction_words(c$direction),
             posterior = posterior, up = c$up, down = c$down, local_fdr = c$local_fdr,
             rank = rank, running_fdr = c$running_fdr[rank], observed = c$observed,
             stringsAsFactors = FALSE)
}

# The largest list of subjects, ranked by local FDR, whose Bayesian FDR is at
# most `fdr`: the rows of concordant.tsv.
concordant <- function(fit, fdr = 0.05, threads = 0) {
  fdr <- check_level(fdr, "fdr")
  c <- concordance_of(fit, level = fdr, threads = threads)
  ranked_rows(fit, c, seq_len(c$list_size))
}

# The subjects at `ranks` of the concordance ranking, as concordant.tsv
# writes them.
ranked_rows <- function(fit, c, ranks) {
  s <- c$order[ranks]
  data.frame(subject = subject_ids(fit$x)[s], direction = ifelse(c$direction[s] > 0, "up", "down"),
             posterior = ifelse(c$direction[s] > 0, c$up[s], c$down[s]),
             local_fdr = c$local_fdr[s], running_fdr = c$running_fdr[ranks],
             stringsAsFactors = FALSE)
}

# Subjects x dimensions: column r the posterior that the subject is non-null
# in at least r of its observed dimensions (0 beyond its observed count).
replication <- function(fit, threads = 0) {
  c <- concordance_of(fit, replication = TRUE, threads = threads)
  m <- c$replicated
  dimnames(m) <- list(subject = rownames(fit$x), at_least = seq_len(ncol(m)))
  m
}

# The largest list of subjects non-null in at least r of their observed
# dimensions whose Bayesian FDR is at most `fdr`: the rows of replicated.tsv.
replicated <- function(fit, r, fdr = 0.05, threads = 0) {
  if (!inherits(fit, "exlatent_fit")) stop_input("fit must be an exlatent_fit")
  r <- whole_number(r, "r", min = 1, max = ncol(fit$x))
  fdr <- check_level(fdr, "fdr")
  c <- concordance_of(fit, replication = TRUE, threads = threads)
  posterior <- c$replicated[, r]
  local_fdr <- 1 - posterior
  list <- .Call(exlatent_r_ranked_list, local_fdr, fdr)
  check_report(list)
  listed <- list$order[seq_len(list$size)]
  data.frame(subject = subject_ids(fit$x)[listed], observed = c$observed[listed],
             posterior = posterior[listed], local_fdr = local_fdr[listed],
             running_fdr = list$running_fdr[seq_along(listed)], stringsAsFactors = FALSE)
}

# How each dimension's null class fits the cells the fit gives it.
null_fit <- function(fit, threads = 0) {
  if (!inherits(fit, "exlatent_fit")) stop_input("fit must be an exlatent_fit")
  null <- fit$null %||% "theoretical"
  control <- list(sign_codes = answer_codes(fit), threads = thread_count(threads),
                  null = if (null == "empirical") 1L else 0L,
                  dimension_names = enc2utf8(as.character(rownames(fit$mu))))
  out <- .Call(exlatent_r_null_fit, fit$x, fit_params(fit), control)
  check_report(out)
  fields <- c("mean", "sd", "implied_mean", "implied_sd", "tail_share", "expected_tail_share",
              "cells", "central_mean",
              "central_sd", "model_central_mean", "model_central_sd", "nearest_signed",
              "central_cells", "central_nonnull")
  table <- data.frame(dimension = rownames(fit$mu), out[fields],
                      misfit = out$misfit == 1L, absorbed = out$absorbed == 1L,
                      stringsAsFactors = FALSE)
  # The library's findings, each ending with R's spelling of its remedy.
  remedy <- c("", "; fit again with null = \"empirical\"", "; try null_classes = 2")[out$remedy + 1L]
  structure(table, null = null, advice = paste0(out$advice, remedy),
            class = c("exlatent_null_fit", "data.frame"))
}

print.exlatent_null_fit <- function(x, digits = 3, ...) {
  fitted <- identical(attr(x, "null"), "empirical")
  cat("The null class on each dimension (", if (fitted) "fitted: null = \"empirical\""
      else "fixed at N(0, 1): null = \"theoretical\"", "); cells weighted by their null posterior:\n",
      sep = "")
  shown <- data.frame(dimension = x$dimension, mean = x$mean, sd = x$sd,
                      implied_sd = x$implied_sd, tails = sprintf("%.1f%%", 100 * x$tail_share),
                      median = sprintf("%.2f/%.2f", x$central_mean, x$model_central_mean),
                      spread = sprintf("%.2f/%.2f", x$central_sd, x$model_central_sd),
                      misfit = ifelse(x$misfit, "misfit", ""), stringsAsFactors = FALSE)
  if (!any(x$misfit)) shown$misfit <- NULL
  print(shown, digits = digits, row.names = FALSE)
  cat("(tails: the share beyond 1.96 sd, 5.0% for a normal null; median and spread: data/model,",
      "the spread being the interquartile range / 1.349)\n")
  for (line in attr(x, "advice")) cat(line, "\n", sep = "")
  invisible(x)
}
