#!/usr/bin/env bash
# Functions shared by the set-up scripts: finding a Python 3.12 and installing Debian
# packages (the build's libraries, the fuzzing tools) when they are missing. Sourcing
# this file runs nothing.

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

# apt_install PACKAGE...: installs Debian packages, through sudo when not root.
apt_install() {
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

# The build's libraries: nlohmann JSON, PCRE2 and utf8proc, found through pkg-config.
ensure_build_libraries() {
    if [ -f /usr/include/nlohmann/json.hpp ] && command -v pkg-config >/dev/null 2>&1 &&
        pkg-config --exists libpcre2-8 libutf8proc icu-uc; then
        return 0
    fi
    echo "setup: installing nlohmann-json3-dev, libpcre2-dev, libutf8proc-dev and libicu-dev from Debian" >&2
    apt_install nlohmann-json3-dev libpcre2-dev libutf8proc-dev libicu-dev pkg-config
}
