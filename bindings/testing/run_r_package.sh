#!/usr/bin/env bash
# Writes the R package's tarball into WORK_DIR with scripts/r-package, for
# the R tests. Exit 77 (skipped) without R.
#   run_r_package.sh PROJECT_ROOT WORK_DIR
set -euo pipefail
root=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/r_available.sh" || exit 77
rm -rf "$work"
mkdir -p "$work"
export MAKEFLAGS="-j$(( $(nproc 2>/dev/null || echo 2) < 4 ? $(nproc 2>/dev/null || echo 2) : 4 ))"
bash "$root/scripts/r-package" "$work"
