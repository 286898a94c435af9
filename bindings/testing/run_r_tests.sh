#!/usr/bin/env bash
# Installs the R package from this checkout into a private library under the
# build tree and runs its testthat suite. Exit 77 (skipped) without R or
# testthat.
#   run_r_tests.sh PROJECT_ROOT WORK_DIR LIBEXLATENT FIT_HOST
set -euo pipefail
root=$1 work=$2 library=$3 host=$4

if ! command -v R >/dev/null || ! command -v Rscript >/dev/null; then
  echo "R is not installed: skipping the R binding's tests"
  exit 77
fi
if ! Rscript -e 'quit(status = if (requireNamespace("testthat", quietly = TRUE)) 0 else 77)'; then
  echo "the R package testthat is not installed: skipping the R binding's tests"
  exit 77
fi

# Build from a copy, so the checkout stays clean and stale objects of an
# in-place install are not reused.
rm -rf "$work"
mkdir -p "$work/lib"
cp -R "$root/bindings/r" "$work/exlatent"
(cd "$work/exlatent" && sh ./cleanup)
EXLATENT_SOURCE_DIR="$root" MAKEFLAGS="-j$(nproc 2>/dev/null || echo 2)" \
  R CMD INSTALL --no-multiarch --library="$work/lib" "$work/exlatent" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

cd "$root/bindings/r/tests"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
export EXLATENT_LIBRARY="$library" EXLATENT_FIT_HOST="$host" EXLATENT_TEST_TMP="$work"
Rscript -e 'library(testthat); library(exlatent);
  test_dir("testthat", reporter = "summary", stop_on_failure = TRUE)'
