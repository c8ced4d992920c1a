#!/usr/bin/env bash
# Builds the module of an earlier commit into build/baseline, for the benchmark row that
# times a short encode against it (bench/batch_bench.py).
#
#   bench/build_baseline.sh [COMMIT]
#
# The default commit is the last one before batches, threads and the interpreter lock
# changed the call path. The build uses the project's environment (scripts/setup.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
COMMIT="${1:-4aeb7b4}"
SOURCE="$ROOT/build/baseline-src"
rm -rf "$SOURCE"
mkdir -p "$SOURCE"
git -C "$ROOT" archive "$COMMIT" | tar -x -C "$SOURCE"
cmake -S "$SOURCE" -B "$ROOT/build/baseline" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$VENV_PYTHON" -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$ROOT/build/baseline" --target vellum_core -j 2 >/dev/null
echo "$COMMIT" >"$ROOT/build/baseline/COMMIT"
echo "build_baseline: $(ls "$ROOT"/build/baseline/vellum_core*.so) from $COMMIT"
