"""Loads and drops each real vocabulary many times and reports the process's resident
memory: it must stay flat. Failing loads (each loader's error paths) are repeated too.

    python fuzz/leak_check.py [--iterations 1000] [--only NAME ...]

Resident memory is read after a warm-up (the allocator's pools and the interpreter's
caches are filled by then) and at the end; glibc's malloc_trim runs before each reading
so that memory the allocator keeps but no longer uses is not counted. Exits non-zero
when memory grew by more than 16 MB or 10 % over the warm-up figure, and, with CI=true,
when no real vocabulary is found.
"""

import argparse
import ctypes
import gc
import os
import pathlib
import sys
import tempfile
import time

from vellum_core import BPETokenizer, WordPieceTokenizer

VOCAB_DIR = pathlib.Path(
    os.environ.get("VELLUM_VOCAB_DIR", pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "vocab")
)
WARM_UP = 20
SAMPLE_TEXT = "Hello world, it's 2024! unaffable caf\u00e9 snake_case " * 20

LIBC = ctypes.CDLL("libc.so.6")


def resident_mb() -> float:
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def real_loads() -> dict:
    loads = {}
    for name in ("r50k_base", "p50k_base", "cl100k_base", "o200k_base"):
        loads[f"{name}.tiktoken"] = (BPETokenizer.from_tiktoken_file, VOCAB_DIR / f"{name}.tiktoken")
    for name in ("gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json"):
        loads[name] = (BPETokenizer.from_hf_json, VOCAB_DIR / name)
    loads["wordpiece-vocab.txt"] = (WordPieceTokenizer, VOCAB_DIR / "wordpiece-vocab.txt")
    return {name: load for name, load in loads.items() if load[1].exists()}


def failing_loads(directory: pathlib.Path) -> dict:
    """Files that each loader rejects part-way, after it has filled some of its tables."""
    bad_rank = directory / "bad-rank.tiktoken"
    bad_rank.write_bytes(b"".join(b"QQ== %d\n" % i for i in range(20000)) + b"QQ== x\n")
    bad_json = directory / "bad.json"
    bad_json.write_text('{"model": {"vocab": {' + ", ".join(f'"t{i}": {i}' for i in range(20000)) + ', "x": null}}}')
    cut_json = directory / "cut.json"
    cut_json.write_text('{"model": {"vocab": {' + ", ".join(f'"t{i}": {i}' for i in range(20000)))
    empty = directory / "empty.txt"
    empty.write_bytes(b"\n" * 20000)
    return {
        "failing: rank file with a bad rank": (BPETokenizer.from_tiktoken_file, bad_rank),
        "failing: tokenizer.json with a null id": (BPETokenizer.from_hf_json, bad_json),
        "failing: truncated tokenizer.json": (BPETokenizer.from_hf_json, cut_json),
        "failing: vocab.txt of empty lines": (WordPieceTokenizer, empty),
        "failing: missing file": (BPETokenizer.from_tiktoken_file, directory / "missing"),
    }


def load_and_drop(load, path: pathlib.Path) -> float:
    """Resident memory while the tokenizer is alive (0 when the load fails)."""
    try:
        tokenizer = load(str(path))
    except Exception:
        return 0.0
    tokenizer.count(SAMPLE_TEXT)
    tokenizer.encode(SAMPLE_TEXT)
    return resident_mb()


def check(name: str, load, path: pathlib.Path, iterations: int) -> bool:
    started = time.perf_counter()
    for _ in range(WARM_UP):
        loaded = load_and_drop(load, path)
    warm = resident_mb()
    highest = warm
    for _ in range(iterations):
        loaded = load_and_drop(load, path)
        highest = max(highest, loaded)
    end = resident_mb()
    grown = end - warm
    ok = grown <= max(16.0, 0.1 * warm)
    print(
        f"{name:42s} {iterations:5d} loads  RSS after warm-up {warm:7.1f} MB  while loaded {highest:7.1f} MB  "
        f"end {end:8.1f} MB  growth {grown:+7.1f} MB ({grown * 1024 / iterations:+6.2f} KB/load)  "
        f"{time.perf_counter() - started:6.1f} s  {'ok' if ok else 'GROWS'}",
        flush=True,
    )
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--only", nargs="*", help="names of the loads to run (default: all)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        loads = {**real_loads(), **failing_loads(pathlib.Path(directory))}
        if not real_loads():
            print(f"leak_check: no real vocabulary in {VOCAB_DIR}; only failing loads are checked", file=sys.stderr)
            # CI always has the shared vocabularies: without them the set-up is broken.
            if os.environ.get("CI", "").lower() == "true":
                return 1
        selected = [name for name in loads if not args.only or name in args.only]
        results = [check(name, *loads[name], args.iterations) for name in selected]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
