#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh) and runs the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$VENV_PYTHON" "$ROOT/scripts/demo.py" "$@"
