#!/usr/bin/env bash
# Functions shared by the set-up scripts: finding a Python 3.12 and installing Debian
# packages (the build's libraries, the fuzzing tools) when they are missing. Sourcing
# this file runs nothing.

# The tests of what an installation gives: the module's face, the stubs and mypy, parity on
# the real vocabularies, Dask workers importing it, the `vellum` command and the datasets
# example. scripts/wheel_check.sh runs them against the wheel installed in a fresh
# environment; scripts/test.sh, which runs that check, leaves them out of its own run of
# the suite, which would run them once more on the same build.
INSTALLED_TESTS=(tests/test_module.py tests/test_typing.py tests/test_parity.py tests/test_dask_example.py
                 tests/test_cli.py tests/test_tokenize_dataset_example.py)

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

# ccache for every build of the scripts (the module's, the sanitizers', the fuzzers'),
# through CMake's launcher variable, installed from Debian when missing; VELLUM_CCACHE=0
# goes without it. Its cache outlives a clone: keys are taken relative to the clone
# (base_dir, and no working directory in the hash), so a fresh clone of the same tree
# finds what an earlier one compiled.
ensure_ccache() {
    if [ "${VELLUM_CCACHE:-1}" = 0 ]; then return 0; fi
    if ! command -v ccache >/dev/null 2>&1; then
        echo "setup: installing ccache from Debian" >&2
        apt_install ccache || return 0
    fi
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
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

# sanitized_module NAME BUILD RUNTIME [cmake option...]: builds the module in BUILD with the
# options (-DVELLUM_SANITIZE=ON, -DVELLUM_TSAN=ON) and gets it ready to import in place of
# any installed copy. Needs $VENV_PYTHON (setup.sh). Line tables (-g1) are all a report
# needs, and build faster than full debug data. The interpreter is not instrumented, so the
# sanitizer's runtime RUNTIME (libasan, libtsan), as the dynamic loader finds the one the
# module was linked against, is preloaded into it; the C++ runtime too, since the sanitizer
# finds the real __cxa_throw only in libraries loaded before it starts and the interpreter
# does not link libstdc++ itself. Sets LD_PRELOAD and PYTHONPATH, and REPORTS to
# BUILD/reports, emptied, for the sanitizer's reports: they go to files, since pytest's
# output capture dies with an aborted process. The sanitizer's options, naming that folder,
# are set before the call, since the import check runs under them.
sanitized_module() {
    local name="$1" build="$2" runtime="$3"
    shift 3
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" \
        -DPython_EXECUTABLE="$VENV_PYTHON" -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
    cmake --build "$build" --target vellum_core -j "$(nproc)" >/dev/null
    local module sanitizer cxx imported
    module="$(ls "$build"/vellum_core*.so)"
    sanitizer="$(ldd "$module" | awk -v name="$runtime" '$1 ~ "^" name {print $3}')"
    cxx="$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"
    if [ ! -f "$sanitizer" ] || [ ! -f "$cxx" ]; then
        echo "$name: $module is not linked against $runtime and libstdc++" >&2
        exit 1
    fi
    REPORTS="$build/reports"
    rm -rf "$REPORTS"
    mkdir -p "$REPORTS"
    export LD_PRELOAD="$sanitizer $cxx"
    export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
    imported="$("$VENV_PYTHON" -c 'import vellum_core; print(vellum_core.__file__)')"
    if [ "$imported" != "$module" ]; then
        echo "$name: tests would import $imported, not $module" >&2
        exit 1
    fi
}

# sanitizer_verdict NAME STATUS: STATUS, the tests' exit status, or 1 when the sanitizer
# wrote a report into $REPORTS (which is then shown); "no test ran" (pytest's 5) fails.
sanitizer_verdict() {
    local name="$1" status="$2"
    if compgen -G "$REPORTS/*" >/dev/null; then
        echo "$name: sanitizer reports:" >&2
        cat "$REPORTS"/* >&2
        status=1
    fi
    if [ "$status" -eq 5 ]; then
        echo "$name: no test ran" >&2
        return 1
    fi
    return "$status"
}
