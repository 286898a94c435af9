# Runs the exlatent command on a table and reads what it wrote, for
# comparisons of the package's answers with the command's. Tests that need
# it skip when EXLATENT_COMMAND is not set (outside ctest).

skip_without_command <- function() {
  if (!nzchar(Sys.getenv("EXLATENT_COMMAND"))) skip("EXLATENT_COMMAND is not set")
}

# The bundled example: its four dimensions, subjects named by the id column.
example_x <- function() {
  d <- utils::read.delim(system.file("extdata", "example.tsv", package = "exlatent"),
                         row.names = 1, stringsAsFactors = FALSE)
  as.matrix(d[, c("d1", "d2", "d3", "d4")])
}

# Writes x as a table the command reads (missing cells as NA), with four
# decimals as the bundled example has them, and returns the table as read
# back, so that both fit the same values (R's reading of long decimals may
# differ from the command's in the last bit).
write_table <- function(x, path) {
  d <- data.frame(id = rownames(x), round(x, 4), check.names = FALSE, stringsAsFactors = FALSE)
  utils::write.table(d, path, sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
  invisible(as.matrix(utils::read.delim(path, row.names = 1, check.names = FALSE)))
}

# `exlatent fit TABLE --out DIR ARGS...`: its summary and the tables it
# wrote (by file name, without ".tsv"), and params.json as text.
command_fit <- function(table, ...) {
  out <- tempfile("command")
  summary <- system2(Sys.getenv("EXLATENT_COMMAND"), c("fit", shQuote(table), "--out", shQuote(out), ...),
                     stdout = TRUE, stderr = FALSE)
  if (!is.null(attr(summary, "status"))) stop("the command failed: ", paste(summary, collapse = "\n"))
  read <- function(name) {
    utils::read.delim(file.path(out, name), stringsAsFactors = FALSE)
  }
  files <- sub("\\.tsv$", "", list.files(out, pattern = "\\.tsv$"))
  tables <- stats::setNames(lapply(paste0(files, ".tsv"), read), files)
  c(tables, list(summary = summary, params = readLines(file.path(out, "params.json"))))
}

# A number of params.json at the top level, by key.
json_number <- function(lines, key) {
  line <- grep(sprintf("^  \"%s\": ", key), lines, value = TRUE)
  as.numeric(sub(",$", "", sub(sprintf("^  \"%s\": ", key), "", line)))
}

# A list of strings of params.json at the top level, by key.
json_strings <- function(lines, key) {
  at <- grep(sprintf("^  \"%s\": \\[", key), lines)
  end <- at + which(grepl("^  \\]", lines[-seq_len(at)]))[1]
  gsub("^ *\"|\",?$", "", lines[(at + 1):(end - 1)])
}

# A list of numbers of params.json one level down, by key and member.
json_numbers <- function(lines, key, member) {
  at <- grep(sprintf("^  \"%s\": \\{", key), lines)
  from <- at + grep(sprintf("^    \"%s\": \\[", member), lines[-seq_len(at)])[1]
  end <- from + grep("^    \\]", lines[-seq_len(from)])[1]
  as.numeric(sub(",$", "", lines[(from + 1):(end - 1)]))
}
