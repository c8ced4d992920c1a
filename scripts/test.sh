#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh) and runs the whole test suite: the native
# pre-tokeniser check and the Python tests. Fails when any test fails or none ran.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake -S "$ROOT" -B "$ROOT/build/native" -DVELLUM_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$VENV_PYTHON" -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$ROOT/build/native" --target native_tests -j 2 >/dev/null
"$ROOT/build/native/native_tests"

cd "$ROOT"
status=0
"$VENV_PYTHON" -m pytest -q "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "test.sh: no test ran" >&2
    exit 1
fi
exit "$status"
