#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DVELLUM_SANITIZE=ON) and runs the Python test suite against that build.
#
#   scripts/sanitize.sh [pytest arguments]     (default: the suite, as said below)
#   VELLUM_BUILD_ONLY=1 scripts/sanitize.sh    the build alone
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
source "$ROOT/scripts/lib.sh"

asan_options="detect_leaks=0:abort_on_error=1:strict_string_checks=1:log_path=$BUILD/reports/asan"
export ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$BUILD/reports/ubsan"
# GCC leaves float-to-integer overflow out of -fsanitize=undefined; it is asked for here.
sanitized_module sanitize "$BUILD" libasan -DVELLUM_SANITIZE=ON -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow"
if [ "${VELLUM_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

cd "$ROOT"
# One pytest run; its first argument says whether use after return is caught (1 or 0).
status=0
run_tests() {
    local use_after_return="$1"
    shift
    ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=$use_after_return" \
        "$VENV_PYTHON" -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist worksteal "$@" || status=$?
}
if [ "$#" -eq 0 ]; then
    # By default the whole suite but the stub checks, in the two passes said above; of
    # the Dask runs, which spend their time in Python and in worker processes that start
    # under the sanitizer, the tiktoken one alone; and neither the `vellum` command's tests
    # nor the datasets example's, which run the batch calls of the other tests from child
    # processes: the wheel check runs them all.
    run_tests 1 -m "not bulk" --ignore=tests/test_typing.py --ignore=tests/test_cli.py \
        --ignore=tests/test_tokenize_dataset_example.py -k "not (counts_and_ids_equal_serial_calls and not r50k_base)"
    if [ "$status" -eq 0 ]; then
        run_tests 0 -m bulk --bulk-cover
    fi
else
    run_tests 1 "$@"
fi
sanitizer_verdict sanitize "$status"
