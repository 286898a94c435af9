#!/usr/bin/env bash
# The Python package installed the two ways README gives, then used from
# outside the source tree:
# - pip install --no-build-isolation of bindings/python from a copy of the
#   checkout as a fresh clone holds it (tracked and new files, no build
#   directories), into a fresh venv that sees Debian's packages;
# - cmake --install of the build tree into another venv's prefix, whose
#   Python then finds the package without PYTHONPATH.
#   check_install.sh PYTHON PROJECT_ROOT BUILD_DIR
# Exit 77 (skipped) without numpy, venv, setuptools or wheel.
set -euo pipefail
python=$1 root=$2 build=$3
if ! "$python" -c 'import numpy, venv, ensurepip, setuptools, wheel' 2>/dev/null; then
  echo "numpy, venv, setuptools or wheel is missing for $python: skipping the install check"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/clone"
if git -C "$root" rev-parse --show-toplevel >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 tar cf - --ignore-failed-read 2>/dev/null) | tar xf - -C "$work/clone"
else
  tar cf - -C "$root" --exclude=./build --exclude=./bindings/python/build . | tar xf - -C "$work/clone"
fi

"$python" -m venv --system-site-packages "$work/venv"
start=$(date +%s)
"$work/venv/bin/pip" install --no-build-isolation --no-index --quiet "$work/clone/bindings/python"
echo "pip install took $(( $(date +%s) - start )) s"

# Used from a directory without the checkout, with the clone gone.
rm -rf "$work/clone"
mkdir "$work/elsewhere"
cat > "$work/use.py" <<'PY'
import ctypes, importlib.metadata, pathlib, sys
import numpy as np
import exlatent
package = pathlib.Path(exlatent.__file__).parent
assert pathlib.Path(sys.prefix) in package.parents, package
if sys.argv[1] == "pip":
    assert exlatent.__version__ == importlib.metadata.version("exlatent"), exlatent.__version__
    meta = importlib.metadata.metadata("exlatent")
    assert meta["License"] == "MIT", meta["License"]
assert "MIT License" in (package / "LICENSE").read_text()
# The ten C functions, from the copy of libexlatent.so in the package.
lib = exlatent.lib()
assert lib.path.parent == package, lib.path
three = ctypes.byref(ctypes.c_int(3))
assert lib.index_of(three, three, np.array([2, 0, 1], np.int32)) == 19
x = np.random.default_rng(1).normal(size=(300, 4))
x[:60] += 3
model = exlatent.ExchangeableMixture().fit(x)
assert model.predict_proba(x).shape == (300, 4)
print("imported", exlatent.__version__, "from", package)
PY
(cd "$work/elsewhere" && env -u PYTHONPATH -u EXLATENT_LIBRARY "$work/venv/bin/python" -P "$work/use.py" pip)

"$python" -m venv --system-site-packages "$work/prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# (In a sanitizer build its libraries need the sanitizer runtimes loaded first.)
(cd "$work/elsewhere" && env -u PYTHONPATH -u EXLATENT_LIBRARY \
  ${EXLATENT_INSTALLED_PRELOAD:+LD_PRELOAD=$EXLATENT_INSTALLED_PRELOAD} \
  "$work/prefix/bin/python" -P "$work/use.py" cmake 2>&1) ||
  { echo "the package that cmake --install put under $work/prefix does not import" >&2; exit 1; }
