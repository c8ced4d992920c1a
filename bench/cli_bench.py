"""`vellum count` over a folder tree against a Python loop of tiktoken's encode_ordinary
over the same files, each timed as a whole process (start, load, read, count, exit).

    .venv/bin/python bench/cli_bench.py [--megabytes 100] [--runs 5] [--out results/cli.json]

The tree is made from the benchmark corpora (corpus.py): English prose, Python sources
and non-English text, cut at line ends into files of 1 KB to 2 MB (sizes drawn
log-uniformly with a fixed seed) in nested folders. Both sides use o200k_base: vellum
its built-in encoding when the module has one, else the rank file with pattern="auto";
tiktoken the rank file read locally with its registry's pattern. The two processes take
turns, and the ratio is the median of each turn's own ratio (the peer's time over ours).
Before timing, both sides' totals are checked to be equal."""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import corpus  # noqa: E402
from subjects import VOCAB_DIR, registry_pattern  # noqa: E402

ENCODING = "o200k_base"

PEER = """
import pathlib, sys
import tiktoken
from tiktoken.load import load_tiktoken_bpe
rank_file, pattern, root = sys.argv[1:4]
encoding = tiktoken.Encoding("o200k_base", pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(rank_file), special_tokens={})
total = 0
for path in sorted(p for p in pathlib.Path(root).rglob("*") if p.is_file()):
    total += len(encoding.encode_ordinary(path.read_bytes().decode("utf-8")))
print(total)
"""


def build_tree(root: pathlib.Path, megabytes: int, seed: int = 27) -> tuple[int, int]:
    """Files of the three corpora, in turn, until `megabytes` MB are written. Gives the
    number of files and of bytes."""
    sources = corpus.all_sources(1 << 20)
    texts = [source.text.encode("utf-8") for source in sources.values()]
    rng = random.Random(seed)
    goal = megabytes * 1_000_000
    written = files = 0
    offsets = [0] * len(texts)
    while written < goal:
        which = files % len(texts)
        text = texts[which]
        size = int(math.exp(rng.uniform(math.log(1_000), math.log(2_000_000))))
        start = offsets[which]
        end = text.find(b"\n", start + size)
        piece = text[start : end + 1] if end >= 0 else text[start:]
        offsets[which] = end + 1 if end >= 0 else 0
        if not piece:
            continue
        folder = root / f"part{files // 200:02d}" / f"group{files // 20 % 10}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"file{files:05d}.{'txt' if which != 1 else 'py'}").write_bytes(piece)
        written += len(piece)
        files += 1
    return files, written


def vellum_command(rank_file: str, root: pathlib.Path, threads: int | None) -> list[str]:
    import vellum_core

    choice = ["--encoding", ENCODING] if hasattr(vellum_core, "get_encoding") else ["--tokenizer", rank_file]
    return [sys.executable, "-m", "vellum_cli", "count", *choice, "--json", *(["--threads", str(threads)] if threads else []), str(root)]


def timed(command: list[str]) -> tuple[float, str]:
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, result.stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path, help="write the figures as JSON here")
    args = parser.parse_args()

    rank_file = str(VOCAB_DIR / f"{ENCODING}.tiktoken")
    peer = [sys.executable, "-c", PEER, rank_file, registry_pattern(ENCODING)]
    with tempfile.TemporaryDirectory(prefix="vellum-cli-bench-") as folder:
        root = pathlib.Path(folder)
        files, size = build_tree(root, args.megabytes)
        print(f"tree: {files} files, {size / 1e6:.1f} MB in {root}")
        commands = {
            "vellum count": vellum_command(rank_file, root, None),
            "vellum count --threads 1": vellum_command(rank_file, root, 1),
            "tiktoken loop": [*peer, str(root)],
        }
        # Untimed first runs: the files into the page cache, the totals checked.
        totals = {}
        for name, command in commands.items():
            _, out = timed(command)
            totals[name] = json.loads(out)["total"] if name.startswith("vellum") else int(out)
        if len(set(totals.values())) != 1:
            raise SystemExit(f"the totals differ: {totals}")
        times: dict[str, list[float]] = {name: [] for name in commands}
        for turn in range(args.runs):
            for name, command in commands.items():
                times[name].append(timed(command)[0])
            print(f"turn {turn + 1}: " + ", ".join(f"{name} {times[name][-1]:.2f} s" for name in commands))
    peer_times = times["tiktoken loop"]
    figures: dict = {
        "files": files,
        "bytes": size,
        "total_tokens": totals["tiktoken loop"],
        "cpus": len(os.sched_getaffinity(0)),
        "seconds": {name: statistics.median(values) for name, values in times.items()},
        "samples": times,
        "ratio": {
            name: statistics.median(p / o for p, o in zip(peer_times, values))
            for name, values in times.items()
            if name != "tiktoken loop"
        },
    }
    for name, ratio in figures["ratio"].items():
        print(f"{name}: {figures['seconds'][name]:.2f} s, {ratio:.1f}x the tiktoken loop ({figures['seconds']['tiktoken loop']:.2f} s)")
    target = figures["ratio"]["vellum count"] >= 5
    print(f"target (vellum count at least 5x): {'met' if target else 'NOT met'}")
    if args.out:
        args.out.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
