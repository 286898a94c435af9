#!/usr/bin/env bash
# Inside a folder of src/ no include runs back up: a tree whose files include
# each other in a circle fails, naming the include lines on the circle and
# none off it; the same tree with the arrow back up taken out passes. A source
# and its own header (a.cpp, a.hpp) are one file, and including each other
# is no circle.
#   check_inside_folders.sh <check_includes.cmake>
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/model"
# bottom <- middle <- top, and top's own header; off the circle, a file
# that includes top.
echo '// the ground' > "$work/src/model/bottom.hpp"
printf '#include "model/bottom.hpp"\n' > "$work/src/model/middle.hpp"
printf '#include "model/middle.hpp"\n#include "model/top.hpp"\n' > "$work/src/model/top.cpp"
printf '#include "model/middle.hpp"\n' > "$work/src/model/top.hpp"
printf '#include "model/top.hpp"\n' > "$work/src/model/above.cpp"
printf '#include "model/bottom.hpp"\n' > "$work/src/model/bottom.cpp"

cmake -DROOT="$work" -P "$check"

# The ground includes the top: bottom -> top -> middle -> bottom.
printf '#include "model/top.hpp"\n' > "$work/src/model/bottom.hpp"
# cmake folds long messages over lines: read them as one.
if out=$(cmake -DROOT="$work" -P "$check" 2>&1); then
  echo "a circle of includes inside src/model/ passed the check" >&2
  exit 1
fi
out=$(tr '\n' ' ' <<<"$out" | tr -s ' ')
for line in 'src/model/bottom.hpp: includes "model/top.hpp"' 'src/model/top.cpp: includes "model/middle.hpp"' \
            'src/model/middle.hpp: includes "model/bottom.hpp"'; do
  grep -qF "$line, which stands on it: a circle of includes inside src/model/" <<<"$out" ||
    { echo "not named: $line"; echo "$out"; exit 1; } >&2
done
if grep -q "above.cpp" <<<"$out"; then
  echo "a file off the circle was named:" >&2
  echo "$out" >&2
  exit 1
fi
echo "the circle is named, the tree without it passes"
