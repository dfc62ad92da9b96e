#!/bin/sh
# Runs tests (a module, or module.Class) with the virtual environment's Python.
#   run.sh VENV TESTS...
# Exit code 77 (skipped) when the environment was not made (no python-can).
venv=$1
shift
if [ ! -x "$venv/bin/python" ]; then
    echo "no Python environment with python-can: skipped"
    exit 77
fi
cd "$(dirname "$0")" || exit 1
PYTHONDONTWRITEBYTECODE=1 exec "$venv/bin/python" -m unittest -v "$@"
