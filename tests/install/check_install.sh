#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C and a
# C++ consumer twice: through find_package(exlatent) alone, and through
# pkg-config alone (no flag but what the .pc files give). Both rounds are made
# after the prefix has been moved, so the package files must locate the
# install from where they are, not from where it was made.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
run() { LD_LIBRARY_PATH="$work/moved/lib:$work/moved/lib64:${LD_LIBRARY_PATH:-}" "$1"; }

# The licence is installed with the package.
grep -q "MIT License" "$(find "$work/moved" -name LICENSE | head -n 1)"

# find_package alone.
cmake -S "$source_dir/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/consumer" >/dev/null
run "$work/consumer/consumer"
run "$work/consumer/consumer_cpp"

# pkg-config alone.
pc_dir=$(dirname "$(find "$work/moved" -name exlatent.pc | head -n 1)")
for pc in exlatent exlatent_cpp; do
  if grep -q "$work/prefix" "$pc_dir/$pc.pc"; then
    echo "$pc.pc names the prefix it was installed to" >&2
    exit 1
  fi
done
export PKG_CONFIG_PATH="$pc_dir"
# shellcheck disable=SC2046
cc "$source_dir/consumer/consumer.c" $(pkg-config --cflags --libs exlatent) -o "$work/consumer_pc"
run "$work/consumer_pc"
# shellcheck disable=SC2046
c++ "$source_dir/consumer/consumer_cpp.cpp" $(pkg-config --cflags --libs exlatent_cpp) -o "$work/consumer_cpp_pc"
run "$work/consumer_cpp_pc"
