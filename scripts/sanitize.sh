#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DVELLUM_SANITIZE=ON) and runs the Python test suite against that build.
#
#   scripts/sanitize.sh [pytest arguments]     (default: the suite, as said below)
#
# Use of a stack frame after its function returned is caught too, by default on every
# test but those marked bulk (very long texts, every code point, whole corpora, real
# texts in every combination of options), whose cost is the volume of their input, not
# their paths through the code. Those run in a second pass, without that check (a
# quarter of their time) and on the cases that cover each value of their parameters once
# (tests/conftest.py, --bulk-cover); the plain run runs them all. So do the stub checks,
# which run mypy over the stubs, not the module's native code.
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded into it,
# and leak detection is off: CPython keeps its own allocations alive until exit and
# LeakSanitizer would report them all. Leaks of the native code are covered instead by
# the fuzzers, which scripts/fuzz.sh runs under LeakSanitizer, and by fuzz/leak_check.py,
# which scripts/test.sh runs on the plain build. Any sanitizer report aborts the test
# process, which fails the run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELLUM_SANITIZE_BUILD:-$ROOT/build/sanitize}"

# The interpreter with pybind11 and the test tools; setup.sh makes it on a fresh machine.
if [ -z "${VENV_PYTHON:-}" ]; then
    source "$ROOT/scripts/setup.sh"
fi

# GCC leaves float-to-integer overflow out of -fsanitize=undefined; it is asked for here.
# Line tables (-g1) are all the reports need, and build faster than full debug data.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUM_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow" \
    -DPython_EXECUTABLE="$VENV_PYTHON" -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" --target vellum_core -j 2 >/dev/null

# The runtimes the module was linked against, as the dynamic loader will find them. The
# C++ runtime is preloaded too: ASan finds the real __cxa_throw only in libraries loaded
# before it starts, and the interpreter does not link libstdc++ itself.
module="$(ls "$BUILD"/vellum_core*.so)"
asan="$(ldd "$module" | awk '/libasan/ {print $3}')"
cxx="$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"
if [ ! -f "$asan" ] || [ ! -f "$cxx" ]; then
    echo "sanitize: $module is not linked against libasan and libstdc++" >&2
    exit 1
fi

# Reports go to files, since pytest's output capture dies with an aborted process.
reports="$BUILD/reports"
rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD="$asan $cxx"
asan_options="detect_leaks=0:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan"
export ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"

# The sanitized build must shadow any installed copy of the module.
imported="$("$VENV_PYTHON" -c 'import vellum_core; print(vellum_core.__file__)')"
if [ "$imported" != "$module" ]; then
    echo "sanitize: tests would import $imported, not $module" >&2
    exit 1
fi

cd "$ROOT"
# One pytest run; its first argument says whether use after return is caught (1 or 0).
status=0
run_tests() {
    local use_after_return="$1"
    shift
    ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=$use_after_return" \
        "$VENV_PYTHON" -m pytest -q -p no:cacheprovider -n auto --dist worksteal "$@" || status=$?
}
if [ "$#" -eq 0 ]; then
    # By default the whole suite but the stub checks, in the two passes said above; of
    # the Dask runs, which spend their time in Python and in worker processes that start
    # under the sanitizer, the tiktoken one alone: the plain run and the wheel check run
    # them all.
    run_tests 1 -m "not bulk" --ignore=tests/test_typing.py \
        -k "not (counts_and_ids_equal_serial_calls and not r50k_base)"
    if [ "$status" -eq 0 ]; then
        run_tests 0 -m bulk --bulk-cover
    fi
else
    run_tests 1 "$@"
fi
if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize: sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
if [ "$status" -eq 5 ]; then
    echo "sanitize: no test ran" >&2
    exit 1
fi
exit "$status"
