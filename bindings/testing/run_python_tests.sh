#!/usr/bin/env bash
# Runs the Python binding's pytest suite on the build tree's libraries. Exit
# 77 (skipped) without the interpreter, numpy or pytest.
#   run_python_tests.sh PYTHON PROJECT_ROOT LIBEXLATENT LIBEXLATENT_BINDINGS FIT_HOST
set -euo pipefail
python=$1 root=$2

if ! command -v "$python" >/dev/null; then
  echo "$python not found: skipping the Python binding's tests"
  exit 77
fi
if ! "$python" -c 'import numpy, pytest' 2>/dev/null; then
  echo "numpy or pytest is missing for $python: skipping the Python binding's tests"
  exit 77
fi

export EXLATENT_LIBRARY=$3 EXLATENT_BINDINGS_LIBRARY=$4 EXLATENT_FIT_HOST=$5
export PYTHONPATH="$root/bindings/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
cd "$root/bindings/python"
exec "$python" -m pytest -q -p no:cacheprovider tests
