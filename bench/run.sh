#!/usr/bin/env bash
# Sets up the machine and the module (scripts/setup.sh), then runs the benchmark suite.
# Arguments go to bench/run.py (--quick, --only, --out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
"$VENV_PYTHON" "$ROOT/bench/run.py" "$@"
