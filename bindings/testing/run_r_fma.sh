#!/usr/bin/env bash
# Builds the R package's tarball with -mfma added to R's compiler flags (the
# compiler may then fuse a*b+c, unless the package turns contraction off as
# its configure script does) and compares its fits with the C++ test host's,
# bit for bit. Exit 77 (skipped) without R, or on a CPU or compiler without
# FMA.
#   run_r_fma.sh PROJECT_ROOT WORK_DIR LIBEXLATENT FIT_HOST
set -euo pipefail
root=$1 work=$2 library=$3 host=$4
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/r_available.sh" || exit 77
if ! grep -qw fma /proc/cpuinfo 2>/dev/null; then
  echo "this CPU has no FMA instructions: skipping the -mfma build"
  exit 77
fi
cxx=$(R CMD config CXX20)
if ! echo 'int main() {}' | $cxx -mfma -x c++ - -o /dev/null 2>/dev/null; then
  echo "$cxx takes no -mfma: skipping the -mfma build"
  exit 77
fi
tarball=$(ls "$work"/exlatent_*.tar.gz 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { echo "no R package tarball in $work (bindings.r.package makes it)" >&2; exit 1; }

fma=$work/fma
rm -rf "$fma"
mkdir -p "$fma/lib"
cat >"$fma/Makevars" <<MAKEVARS
CFLAGS = $(R CMD config CFLAGS) -mfma
CXX20FLAGS = $(R CMD config CXX20FLAGS) -mfma
MAKEVARS
export MAKEFLAGS="-j$(( $(nproc 2>/dev/null || echo 2) < 4 ? $(nproc 2>/dev/null || echo 2) : 4 ))"
R_MAKEVARS_USER="$fma/Makevars" R CMD INSTALL --no-test-load --library="$fma/lib" "$tarball" \
  >"$fma/install.log" 2>&1 || { cat "$fma/install.log"; exit 1; }
grep -q -- '-mfma' "$fma/install.log" || { echo "the -mfma flag did not reach the compiler" >&2; exit 1; }

export R_LIBS="$fma/lib" EXLATENT_FIT_HOST="$host" EXLATENT_LIBRARY="$library"
cd "$root/bindings/r/tests/testthat"
Rscript "$here/r_fma_bits.R"
