#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh) and runs the whole test suite: the native
# checks, the Python tests, a check that loading and dropping vocabularies leaks no
# memory, the same tests under the sanitizers, the thread tests under ThreadSanitizer, a
# short fuzzing run and a check of the built wheel. Fails when any of them fails, or when no test ran. With CI=true a skipped
# test fails the run too, unless the build under test explains it (tests/conftest.py).
set -euo pipefail
# The sanitizer and fuzzing builds start as soon as the environment exists, in the
# background at the lowest priority: they take the processor time that the stages before
# them leave idle (single-threaded steps, tests waiting for a child process, the last
# tests of a run), and each script builds only what is left when its turn comes. Their
# output is in build/prebuild.log; a build that fails there fails again, and stops the
# run, in its own script.
after_venv() {
    mkdir -p "$ROOT/build"
    set -m  # a process group of its own, so that an early exit can stop all of it
    nice -n 19 bash -c 'VELLUM_BUILD_ONLY=1 bash "$1/scripts/sanitize.sh" && VELLUM_BUILD_ONLY=1 bash "$1/scripts/tsan.sh" &&
        VELLUM_BUILD_ONLY=1 bash "$1/scripts/fuzz.sh"' prebuild "$ROOT" >"$ROOT/build/prebuild.log" 2>&1 &
    prebuild=$!
    set +m
    trap 'kill -- -"$prebuild" 2>/dev/null || true' EXIT
}
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# Each stage's time, in the log, to see where a run's time goes.
stage_start=0  # the shell's start: set-up included
stage_took() {
    echo "test.sh: $1 took $(( SECONDS - stage_start )) s" >&2
    stage_start=$SECONDS
}
stage_took "set-up and the module's build"

# The native checks, in the module's own build directory: its engine is built already.
cmake -S "$ROOT" -B "$ROOT/build/wheel" -DVELLUM_NATIVE_TESTS=ON >/dev/null
# Quiet unless it fails: ninja writes the compiler's errors to its standard output.
if ! cmake --build "$ROOT/build/wheel" --target native_tests split_rules_tests pipeline_stage_tests unigram_tests \
        vellum_core_plain_refcounts -j "$(nproc)" >"$ROOT/build/native-build.log" 2>&1; then
    cat "$ROOT/build/native-build.log" >&2
    echo "test.sh: the native checks did not build" >&2
    exit 1
fi
"$ROOT/build/wheel/native_tests"
"$ROOT/build/wheel/split_rules_tests"
"$ROOT/build/wheel/pipeline_stage_tests"
"$ROOT/build/wheel/unigram_tests"
stage_took "the native checks (build and run)"

cd "$ROOT"
# The id-list tests against the module that counts each reference, as debug and
# free-threaded interpreters build it.
plain="$ROOT/build/wheel/plain_refcounts"
imported="$(PYTHONPATH="$plain" "$VENV_PYTHON" -c 'import vellum_core; print(vellum_core.__file__)')"
if [ "$(dirname "$imported")" != "$plain" ]; then
    echo "test.sh: the plain-refcount tests would import $imported" >&2
    exit 1
fi
VELLUM_PLAIN_REFCOUNTS=1 PYTHONPATH="$plain" "$VENV_PYTHON" -m pytest -q -p no:cacheprovider \
    tests/test_id_list.py tests/test_module.py
stage_took "the plain-refcount tests"
status=0
# One pytest-xdist worker per core that this process may run on (nproc; pytest-xdist's
# "auto" counts the machine's cores, whatever the affinity); the tests are independent
# of one another.
# The tests of what an installation gives run once, at the end, from the wheel
# (scripts/wheel_check.sh; INSTALLED_TESTS in scripts/lib.sh).
"$VENV_PYTHON" -m pytest -q -n "$(nproc)" --dist worksteal "${INSTALLED_TESTS[@]/#/--ignore=}" "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "test.sh: no test ran" >&2
    exit 1
fi
stage_took "the Python suite"

# Then resident memory over repeated loads and drops, the suite under AddressSanitizer
# and UBSan, the thread tests under TSan, a one-minute fuzzing run, and the suite once
# more from a wheel installed in a fresh environment. The leak check runs here, on the plain build, since ASan's allocator
# holds freed memory back and would blur its figures.
if [ "$status" -eq 0 ]; then
    "$VENV_PYTHON" "$ROOT/fuzz/leak_check.py" --iterations 30 || status=$?
    stage_took "the leak check"
fi
wait "$prebuild" || true
stage_took "the rest of the background builds"
if [ "$status" -eq 0 ]; then
    bash "$ROOT/scripts/sanitize.sh" || status=$?
    stage_took "ASan and UBSan (build and run)"
fi
if [ "$status" -eq 0 ]; then
    bash "$ROOT/scripts/tsan.sh" || status=$?
    stage_took "TSan (build and run)"
fi
if [ "$status" -eq 0 ]; then
    bash "$ROOT/scripts/fuzz.sh" 60 || status=$?
    stage_took "fuzzing (build and run)"
fi
if [ "$status" -eq 0 ]; then
    bash "$ROOT/scripts/wheel_check.sh" || status=$?
    stage_took "the wheel check"
fi
exit "$status"
