# Conditions of the package. Errors carry the C++ API's message and, for a
# numerical breakdown, the subject (from 1; NA for a parameter) and the
# iteration where it showed:
#   exlatent_invalid_input, exlatent_resource_error, exlatent_breakdown,
#   each also of class exlatent_error.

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
         "1" = stop(exlatent_condition("exlatent_invalid_input", out$message)),
         "2" = stop(exlatent_condition("exlatent_resource_error", out$message)),
         "3" = stop(exlatent_condition(
           "exlatent_breakdown", paste0("the fit broke down: ", out$message),
           subject = if (out$breakdown_subject > 0) out$breakdown_subject else NA_integer_,
           iteration = out$breakdown_iteration)),
         "4" = raise_interrupt(),
         stop(exlatent_condition("exlatent_failure", out$message)))
}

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
