#!/usr/bin/env bash
# The R package as a user gets it: the tarball that scripts/r-package wrote
# (run_r_package.sh, the fixture of this test), checked with
# R CMD check --as-cran --no-manual, which installs it, runs its examples,
# its vignette and its testthat suite (with the C++ test host, so that the
# bit-for-bit tests run too, and with the exlatent command, so that the
# package's answers are compared with the command's). Fails on any ERROR or
# WARNING. Exit 77 (skipped) without R and the packages the check needs.
#   run_r_tests.sh WORK_DIR LIBEXLATENT FIT_HOST [COMMAND]
set -euo pipefail
work=$1 library=$2 host=$3 command=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/r_available.sh" || exit 77

tarball=$(ls "$work"/exlatent_*.tar.gz 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { echo "no R package tarball in $work (bindings.r.package makes it)" >&2; exit 1; }

check=$work/check
rm -rf "$check"
mkdir -p "$check"
cd "$check"
# Checks that need the network or tools this machine lacks: the time server
# for future file timestamps, CRAN's incoming checks, checkbashisms (Debian's
# devscripts) for the configure script.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
export _R_CHECK_BASHISMS_=false
export NOT_CRAN=true EXLATENT_FIT_HOST="$host" EXLATENT_LIBRARY="$library" EXLATENT_COMMAND="$command"
export MAKEFLAGS="-j$(( $(nproc 2>/dev/null || echo 2) < 4 ? $(nproc 2>/dev/null || echo 2) : 4 ))"
status=0
R CMD check --as-cran --no-manual "$tarball" >check.out 2>&1 || status=$?
cat check.out
line=$(grep '^Status:' check.out || true)
if [ $status -ne 0 ] || [ -z "$line" ] || echo "$line" | grep -q 'ERROR\|WARNING'; then
  for f in exlatent.Rcheck/00install.out exlatent.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && { echo "==== $f"; tail -n 60 "$f"; }
  done
  echo "R CMD check: ${line:-no status line (exit $status)}" >&2
  exit 1
fi
echo "R CMD check --as-cran --no-manual: $line"
