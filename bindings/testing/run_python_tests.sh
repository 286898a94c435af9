#!/usr/bin/env bash
# Runs the Python package's pytest suite on the package staged in the build
# tree. Exit 77 (skipped) without the interpreter, numpy or pytest.
#   run_python_tests.sh PYTHON PROJECT_ROOT STAGED_PACKAGE_DIR LIBEXLATENT FIT_HOST API_HOST COMMAND
set -euo pipefail
python=$1 root=$2 staged=$3

if ! command -v "$python" >/dev/null; then
  echo "$python not found: skipping the Python package's tests"
  exit 77
fi
if ! "$python" -c 'import numpy, pytest' 2>/dev/null; then
  echo "numpy or pytest is missing for $python: skipping the Python package's tests"
  exit 77
fi

export EXLATENT_LIBRARY=$4 EXLATENT_FIT_HOST=$5 EXLATENT_API_HOST=$6 EXLATENT_SOURCE_DIR=$root
export EXLATENT_COMMAND=${7:-}
export PYTHONPATH="$staged:$root/bindings/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
cd "$root/bindings/python"
exec "$python" -P -m pytest -q -p no:cacheprovider --import-mode=append ${EXLATENT_PYTEST_ARGS:-} tests
