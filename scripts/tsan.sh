#!/usr/bin/env bash
# Builds the module with ThreadSanitizer (-DVELLUM_TSAN=ON) and runs the tests that share
# tokenizers between threads against that build.
#
#   scripts/tsan.sh [pytest arguments]     (default: the thread, batch, id-list and word-cache thread tests)
#
# The interpreter is not instrumented, so the TSan runtime is preloaded into it, as
# sanitize.sh does for ASan. TSan still sees the interpreter lock, a pthread mutex whose
# calls it intercepts, so it knows which of our accesses the lock orders. Reports that
# lie wholly inside the interpreter are suppressed (tsan-suppressions.txt names only its
# symbols); any report that touches our code fails the run.
#
# The build takes the release path of the id-list conversion, the one users get;
# test.sh runs the id-list tests against the path that counts each reference.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELLUM_TSAN_BUILD:-$ROOT/build/tsan}"

if [ -z "${VENV_PYTHON:-}" ]; then
    source "$ROOT/scripts/setup.sh"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUM_TSAN=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DPython_EXECUTABLE="$VENV_PYTHON" -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" --target vellum_core -j 2 >/dev/null

module="$(ls "$BUILD"/vellum_core*.so)"
tsan="$(ldd "$module" | awk '/libtsan/ {print $3}')"
cxx="$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"
if [ ! -f "$tsan" ] || [ ! -f "$cxx" ]; then
    echo "tsan: $module is not linked against libtsan and libstdc++" >&2
    exit 1
fi

reports="$BUILD/reports"
rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD="$tsan $cxx"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan-suppressions.txt:log_path=$reports/tsan"
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"

imported="$("$VENV_PYTHON" -c 'import vellum_core; print(vellum_core.__file__)')"
if [ "$imported" != "$module" ]; then
    echo "tsan: tests would import $imported, not $module" >&2
    exit 1
fi

cd "$ROOT"
# By default, the thread, batch and id-list tests and the threads that share word caches;
# of the slowest cases under TSan (mixed lists with a 10 MiB text, tokenizer.json loads)
# one of each kind stays: the lists of the cl100k_base preset and of BERT's WordPiece.
if [ "$#" -eq 0 ]; then
    set -- tests/test_threads.py tests/test_batch.py tests/test_id_list.py tests/test_word_cache.py \
        -k "not (mixed_list and not (exact or bert)) and not eight_threads_at_once[from_hf_json and not caches_that_fill_up"
fi
status=0
"$VENV_PYTHON" -m pytest -q -p no:cacheprovider -n auto --dist worksteal "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "tsan: ThreadSanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
if [ "$status" -eq 5 ]; then
    echo "tsan: no test ran" >&2
    exit 1
fi
exit "$status"
