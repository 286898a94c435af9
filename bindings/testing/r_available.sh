#!/usr/bin/env bash
# Exit 0 when R and the R packages that building and checking the package
# need are here; else say what is missing and exit 1.
if ! command -v R >/dev/null || ! command -v Rscript >/dev/null; then
  echo "R is not installed: skipping the R package's tests"
  exit 1
fi
missing=$(Rscript -e 'p <- c("testthat", "knitr", "markdown", "withr");
  cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
if [ -n "$missing" ]; then
  echo "the R packages $missing are not installed: skipping the R package's tests"
  exit 1
fi
