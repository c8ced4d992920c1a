#!/usr/bin/env bash
# Prepares a fresh machine: finds a Python 3.12, installs nlohmann JSON from Debian when
# it is missing, creates .venv and installs vellum_core with its test tools into it.
# Sourced by the other scripts; afterwards $VENV_PYTHON is the environment's interpreter.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

is_python312() {
    [ -n "$1" ] && [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null
}

find_python312() {
    local candidates=("${VELLUM_PYTHON:-}" "$(command -v python3.12 || true)")
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
    candidates+=("$pyenv_root"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12)
    for candidate in "${candidates[@]}"; do
        if is_python312 "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

ensure_nlohmann_json() {
    if [ -f /usr/include/nlohmann/json.hpp ]; then return 0; fi
    echo "setup: installing nlohmann-json3-dev from Debian" >&2
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nlohmann-json3-dev >/dev/null
}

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
        "scikit-build-core>=0.10" "pybind11>=3.0,<3.1" pytest tiktoken tokenizers mypy matplotlib
}

build_module() {
    # No build isolation, so that the build directory is reused between runs.
    "$VENV_PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
        --config-settings=build-dir="$ROOT/build/wheel" "$ROOT"
}

ensure_nlohmann_json
ensure_venv
build_module
export VENV_PYTHON ROOT
