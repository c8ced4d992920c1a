#!/usr/bin/env bash
# Prepares a fresh machine: finds a Python 3.12, installs the build's libraries from
# Debian when they are missing, creates .venv and installs vellum_core with its test
# tools into it.
# Sourced by the other scripts; afterwards $VENV_PYTHON is the environment's interpreter.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

source "$ROOT/scripts/lib.sh"

ensure_venv() {
    if ! is_python312 "$VENV/bin/python"; then
        local python
        if ! python="$(find_python312)"; then
            echo "setup: no Python 3.12 found (set VELLUM_PYTHON to one)" >&2
            exit 1
        fi
        rm -rf "$VENV"
        "$python" -m venv "$VENV"
    fi
    VENV_PYTHON="$VENV/bin/python"
    "$VENV_PYTHON" -m pip install -q --disable-pip-version-check \
        "scikit-build-core>=0.10" "pybind11>=3.0,<3.1" cmake ninja -r "$ROOT/requirements-test.txt"
    # The scripts' own cmake and ninja come from here.
    export PATH="$VENV/bin:$PATH"
}

build_module() {
    # No build isolation, so that the build directory is reused between runs.
    "$VENV_PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
        --config-settings=build-dir="$ROOT/build/wheel" "$ROOT"
}

ensure_build_libraries
ensure_ccache
ensure_venv
export VENV_PYTHON ROOT
# A script that sources this one may define after_venv to start work that needs the
# environment but not the module (scripts/test.sh starts its other builds there).
if declare -F after_venv >/dev/null; then after_venv; fi
build_module
