# Conditions of the package. Errors carry the C++ API's message and its
# fields, places counted from 1 as R counts, NA (or "") where unknown:
#   exlatent_invalid_input: field (the API's name of what is wrong:
#     "sigma2", "background_weights", ...), other_field (what it clashes
#     with, e.g. "numerics"), subject, dimension, class;
#   exlatent_resource_error: resource ("memory", "address_space",
#     "threads", "pattern_count", "trace_write", "other"), needed and
#     available (bytes; patterns or threads for those resources), limit (in
#     words), job ("fit", "evaluation", ...), part ("posterior table",
#     "posterior row"; "" for the whole), field (the option that would help:
#     "keep_posterior", "threads", "numerics"), threads, threads_that_fit;
#   exlatent_breakdown: the subject (NA for a parameter) and the iteration
#     where it showed;
# each also of class exlatent_error.

exlatent_condition <- function(kind, message, ...) {
  structure(class = c(kind, "exlatent_error", "error", "condition"),
            list(message = message, call = NULL, ...))
}

stop_input <- function(message) stop(exlatent_condition("exlatent_invalid_input", message))

# The report of a compiled routine: returns quietly when it is done, raises
# the condition of its status otherwise. An interrupt becomes R's own
# interrupt condition, raised now that the library has unwound.
check_report <- function(out) {
  switch(as.character(out$status),
         "0" = invisible(),
         "1" = stop(do.call(exlatent_condition, c(list("exlatent_invalid_input", out$message),
                                                   input_facts(out$error)))),
         "2" = stop(do.call(exlatent_condition, c(list("exlatent_resource_error", out$message),
                                                   resource_facts(out$error)))),
         "3" = stop(exlatent_condition(
           "exlatent_breakdown", paste0("the fit broke down: ", out$message),
           subject = if (out$breakdown_subject > 0) out$breakdown_subject else NA_integer_,
           iteration = out$breakdown_iteration)),
         "4" = raise_interrupt(),
         stop(exlatent_condition("exlatent_failure", out$message)))
}

# The fields of a refusal from the compiled routine's `error` list (NULL for
# a routine that made none).
input_facts <- function(e) {
  if (is.null(e)) e <- list()
  list(field = e$field %||% "", other_field = e$other_field %||% "",
       subject = e$subject %||% NA_integer_, dimension = e$dimension %||% NA_integer_,
       class = e$class %||% NA_integer_)
}

resource_facts <- function(e) {
  if (is.null(e)) e <- list()
  list(resource = e$resource %||% "other", needed = e$needed %||% NA_real_,
       available = e$available %||% NA_real_, limit = e$limit %||% "", job = e$job %||% "",
       part = e$part %||% "", field = e$field %||% "", threads = e$threads %||% NA_integer_,
       threads_that_fit = e$threads_that_fit %||% NA_integer_)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

raise_interrupt <- function() {
  condition <- structure(class = c("interrupt", "condition"), list(message = "", call = NULL))
  # Handlers established with tryCatch(interrupt = ) or withCallingHandlers
  # see it; with none, back to the top level, as R's own interrupt goes.
  signalCondition(condition)
  invokeRestart("abort")
}

warn_unconverged <- function(fit) {
  message <- sprintf(paste("the fit stopped at the iteration cap (max_iter = %d) before the",
                           "log-likelihood changed by less than tol; raise max_iter or start",
                           "again from this fit (start = fit)"), fit$iterations)
  warning(structure(class = c("exlatent_convergence_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The library's sign of a poor optimum (exlatent::diagonal_check): no mass
# off the diagonal while subjects are, dimension by dimension, clearly in
# different classes more often than the fitted model's own draws are; in
# the library's words, with R's advice.
poor_optimum_text <- function(fit) {
  check <- fit$diagonal_check
  statement <- .Call(exlatent_r_poor_optimum_statement, check$mass, check$split_subjects, nrow(fit$x),
                     check$expected_share)
  paste0(statement, ": try starts = 10 or a start with a larger nondiagonal_mass")
}
