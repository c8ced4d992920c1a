#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for an equal share of the given seconds
# (default 90), starting from seeds made afresh from the real vocabularies.
#
#   scripts/fuzz.sh            smoke run, about 90 s of fuzzing after the build
#   scripts/fuzz.sh 3600       a longer run: ten minutes per target
#   VELLUM_BUILD_ONLY=1 scripts/fuzz.sh    the build alone
#
# The targets are built at -O1, as libFuzzer's own guide builds them: a third less
# compiling than -O2 for a short run.
#
# Each target's corpus grows in build/fuzz/corpus/<target> and is kept between runs, so
# repeated long runs go deeper. A failing input is saved as build/fuzz/crashes/<target>/
# crash-<sha1> (or timeout-, leak-, oom-); replay it with
#   build/fuzz/fuzz/<target> build/fuzz/crashes/<target>/crash-<sha1>
# Logs are in build/fuzz/logs. Exits non-zero when any target found a failure.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/lib.sh"
SECONDS_TOTAL="${1:-90}"
BUILD="${VELLUM_FUZZ_BUILD:-$ROOT/build/fuzz}"
TARGETS=(fuzz_tiktoken_loader fuzz_hf_json_loader fuzz_wordpiece_loader fuzz_bpe fuzz_wordpiece fuzz_compressor
         fuzz_tokenizer_json_loader fuzz_sentencepiece_loader fuzz_split)

have_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 &&
        [ -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]
}

if ! have_libfuzzer; then
    echo "fuzz: installing clang and libFuzzer from Debian" >&2
    apt_install clang libclang-rt-14-dev
fi

# CMake needs the interpreter and pybind11 even for the native targets.
if [ -z "${VENV_PYTHON:-}" ]; then
    source "$ROOT/scripts/setup.sh"
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELLUM_FUZZ=ON -DVELLUM_SANITIZE=ON \
    -DPython_EXECUTABLE="$VENV_PYTHON" \
    -Dpybind11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" --target fuzzers -j "$(nproc)" >/dev/null
if [ "${VELLUM_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

rm -rf "$BUILD/seeds"
"$VENV_PYTHON" "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds"

share=$(( SECONDS_TOTAL / ${#TARGETS[@]} ))
if [ "$share" -lt 1 ]; then share=1; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target for its share of the time; its exit status goes to its log's .status.
run_target() {
    local target="$1"
    local corpus="$BUILD/corpus/$target" crashes="$BUILD/crashes/$target" log="$BUILD/logs/$target.log"
    mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
    local options=(-max_total_time="$share" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
                   -artifact_prefix="$crashes/")
    case "$target" in
        *_loader) options+=(-max_len=16384) ;;
        *) options+=(-max_len=512) ;;
    esac
    case "$target" in fuzz_hf_json_loader | fuzz_tokenizer_json_loader) options+=(-dict="$ROOT/fuzz/json.dict") ;; esac
    local status=0
    "$BUILD/fuzz/$target" "${options[@]}" "$corpus" "$BUILD/seeds/$target" >"$log" 2>&1 || status=$?
    echo "$status" >"$log.status"
}

passed=0
failed=0
total_runs=0
report_target() {
    local target="$1"
    local log="$BUILD/logs/$target.log"
    local status runs
    status="$(cat "$log.status")"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    runs=${runs:-0}
    total_runs=$(( total_runs + runs ))
    if [ "$status" -eq 0 ]; then
        passed=$(( passed + 1 ))
        printf 'fuzz: %-22s %10s runs, no failure\n' "$target" "$runs"
    else
        failed=$(( failed + 1 ))
        printf 'fuzz: %-22s %10s runs, FAILED (exit %s); log %s\n' "$target" "$runs" "$status" "$log"
        grep -E -A4 'PROPERTY FAILED|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" | head -20 >&2 || true
        ls "$BUILD/crashes/$target" >&2
    fi
}

# One target per core at a time, each for its share: the same fuzzing in less time.
jobs="$(nproc)"
for (( first = 0; first < ${#TARGETS[@]}; first += jobs )); do
    group=("${TARGETS[@]:first:jobs}")
    for target in "${group[@]}"; do run_target "$target" & done
    wait
    for target in "${group[@]}"; do report_target "$target"; done
done
echo "fuzz: $total_runs inputs run in ${SECONDS_TOTAL}s of fuzzing over ${#TARGETS[@]} targets, $jobs at a time"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
