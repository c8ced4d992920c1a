#!/usr/bin/env bash
# Builds the module with ThreadSanitizer (-DVELLUM_TSAN=ON) and runs the tests that share
# tokenizers between threads against that build.
#
#   scripts/tsan.sh [pytest arguments]     (default: the thread, batch, id-list and word-cache thread tests)
#   VELLUM_BUILD_ONLY=1 scripts/tsan.sh    the build alone
#
# It is built at -O1, which compiles a fifth faster than -O2 and is as good for its
# reports: the run is a couple of minutes of tests, the build most of the script's time.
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
source "$ROOT/scripts/lib.sh"

export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan-suppressions.txt:log_path=$BUILD/reports/tsan"
sanitized_module tsan "$BUILD" libtsan -DVELLUM_TSAN=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
if [ "${VELLUM_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

cd "$ROOT"
# By default, the thread, batch and id-list tests and the threads that share word caches;
# of the slowest cases under TSan (mixed lists with a 10 MiB text, tokenizer.json loads)
# one of each kind stays: the lists of the cl100k_base preset and of BERT's WordPiece.
if [ "$#" -eq 0 ]; then
    set -- tests/test_threads.py tests/test_batch.py tests/test_id_list.py tests/test_word_cache.py \
        -k "not (mixed_list and not (exact or bert)) and not eight_threads_at_once[from_hf_json and not caches_that_fill_up"
fi
status=0
"$VENV_PYTHON" -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist worksteal "$@" || status=$?
sanitizer_verdict tsan "$status"
