#!/usr/bin/env bash
# The include check reads the project's sources, not what a build left in
# folders git ignores: a git checkout of a clean tree with a layout fault in
# an ignored folder passes, and fails once that folder is no longer ignored.
#   check_ignored_folders.sh <check_includes.cmake>
set -euo pipefail
check=$1
command -v git >/dev/null || { echo "git not found: nothing to check"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/model" "$work/bindings/r/src/lib/src/model"
echo '#include "model/pattern.hpp"' > "$work/src/model/density.hpp"
echo '// the pattern' > "$work/src/model/pattern.hpp"
# What R's configure copies into the package before it builds.
echo '#include "model/pattern.hpp"' > "$work/bindings/r/src/lib/src/model/copy.cpp"
echo '/src/lib/' > "$work/bindings/r/.gitignore"
git -C "$work" init -q
git -C "$work" add -A

cmake -DROOT="$work" -P "$check"
rm "$work/bindings/r/.gitignore"
if cmake -DROOT="$work" -P "$check" 2>/dev/null; then
  echo "a fault in a folder git does not ignore passed the check" >&2
  exit 1
fi
