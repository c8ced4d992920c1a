#!/usr/bin/env bash
# Sets up the machine and the module (scripts/setup.sh), then runs the benchmark suite.
# Arguments go to bench/run.py (--quick, --only, --out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# The earlier build that the short-call row compares with.
if ! compgen -G "$ROOT/build/baseline/vellum_core*.so" >/dev/null; then
    bash "$ROOT/bench/build_baseline.sh"
fi
"$VENV_PYTHON" "$ROOT/bench/run.py" "$@"
