"""vellum_core against every installed exact peer (bench/peers.py) on cl100k_base and
o200k_base, with the presets pattern="cl100k_base" and pattern="o200k_base".

    .venv/bin/python bench/peer_rows.py            # about fifteen minutes
    .venv/bin/python bench/peer_rows.py --quick    # smaller inputs, fewer turns

Writes peers.md and peers.json into bench/results/ (--out DIR elsewhere). The rows (see
bench/README.md, "Exact peers"):

- one thread, warm: 1 MiB of English prose, code and non-English text, the same text
  again after a warm-up call, per output kind (list, array, count);
- one thread, cold: a freshly loaded tokenizer per turn (the load untimed) on a 1 MiB
  window of the same corpus that no earlier turn used;
- the corpus: at least 32 MB of distinct documents (bench/documents.py), encoded once
  each by a freshly loaded tokenizer, one thread; three turns, the sides taking turns
  (those over 10x the fastest in the first turn are timed once);
- all cores: the corpus as one batch, lists and arrays, cold (the first call of a fresh
  tokenizer) and warm (the same call again);
- encode_batch against count_batch on the corpus, warm;
- count_batch against the same counting split over as many processes, each of one
  thread with its own tokenizer, all warm: what this host gives that many busy cores;
- non-English warm-up: a fresh tokenizer's second pass over 1 MiB of non-English text
  against its tenth.

One-thread rows run in a child process with every peer pinned to one thread; the
all-core rows in another, with the peers' pools left at their defaults. A peer's ids are
compared with tiktoken's on every text before it is timed, and a peer that disagrees is
reported, not timed.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

BENCH_DIR = pathlib.Path(__file__).resolve().parent
MIB = 1 << 20
CORPORA = ("english", "code", "non-english")
REFERENCE = "tiktoken"
OURS = "vellum_core"


def say(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def cores() -> int:
    return len(os.sched_getaffinity(0))


# -- checks ---------------------------------------------------------------------------


def first_difference(got: Any, expected: Any) -> str | None:
    """None when equal, else where they first differ, in words."""
    if got == expected:
        return None
    if isinstance(expected, int) or isinstance(got, int):
        return f"{got} ids, tiktoken {expected}"
    if isinstance(expected, tuple):
        (got_ids, got_offsets), (ids, offsets) = got, expected
        if got_offsets != offsets:
            return "the texts' boundaries differ from tiktoken's"
        got, expected = got_ids, ids
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"id {i} is {a}, tiktoken's is {b}"
    return f"{len(got)} ids, tiktoken {len(expected)}"


def reference_of(kind: str, ids: list[int]) -> Any:
    return len(ids) if kind == "count" else ids


def batch_reference_of(kind: str, lists: list[list[int]]) -> Any:
    import peers

    if kind == "count":
        return [len(one) for one in lists]
    return peers.as_batch_ids("list", lists)


# -- timing ---------------------------------------------------------------------------


def timed(call: Callable[[], Any]) -> tuple[float, Any]:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = call()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def row(name: str, size: int, times: dict[str, float], failed: dict[str, str], **extra: Any) -> dict:
    """One row: every side's median time and MB/s; `ratio` is the fastest peer's time
    over ours (above 1: ours is faster)."""
    mbps = {side: size / 1e6 / seconds for side, seconds in times.items() if seconds > 0}
    peers_only = {side: seconds for side, seconds in times.items() if side != OURS}
    best = min(peers_only, key=peers_only.get) if peers_only else None
    ratio = peers_only[best] / times[OURS] if best and OURS in times else None
    result = {"row": name, "bytes": size, "seconds": times, "mb_per_s": mbps, "failed": failed,
              "best_peer": best, "ratio": ratio, **extra}
    say(f"{name}: " + ", ".join(f"{side} {mb:.1f} MB/s" for side, mb in mbps.items())
        + (f"; ×{ratio:.2f} against {best}" if ratio else "") + "".join(f"; {s} NOT TIMED: {why}" for s, why in failed.items()))
    return result


def turns_of(calls: dict[str, Callable[[], Any]], turns: int) -> dict[str, float]:
    """Median time of each call, the calls taking turns after one warm-up each."""
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for name, call in calls.items():
        timed(call)
    for _ in range(turns):
        for name, call in calls.items():
            seconds, result = timed(call)
            del result
            samples[name].append(seconds)
    return {name: median(values) for name, values in samples.items()}


# -- texts ----------------------------------------------------------------------------


def windows(name: str, count: int, size: int) -> list[str]:
    """`count` windows of `size` bytes of one corpus; distinct as far as the corpus is
    long enough (the non-English one takes each window's share of every language from
    a part of its catalogs that no other window uses)."""
    import corpus

    if name == "non-english":
        share = size // len(corpus.LANGUAGES)
        data = corpus.non_english(share * count).text.encode("utf-8")
        part = len(data) // len(corpus.LANGUAGES)
        return [
            b"".join(data[j * part + k * share: j * part + (k + 1) * share] for j in range(len(corpus.LANGUAGES)))
            .decode("utf-8", errors="ignore")
            for k in range(count)
        ]
    source = corpus.english_prose() if name == "english" else corpus.source_code()
    data = source.text.encode("utf-8")
    if len(data) < count * size:
        data = corpus.fit_to_size(source.text, count * size).encode("utf-8")
    return [data[k * size:(k + 1) * size].decode("utf-8", errors="ignore") for k in range(count)]


# -- one thread -----------------------------------------------------------------------


def single_rows(args) -> list[dict]:
    import documents
    import peers

    rows = []
    size = args.text_bytes
    texts = {name: windows(name, args.cold_turns + 1, size) for name in CORPORA}
    for encoding in peers.ENCODINGS:
        sides = peers.all_peers(encoding, 1)
        loaded = {side.name: side.load() for side in sides}
        reference = next(side for side in sides if side.name.startswith(REFERENCE))
        expected = {(name, k): reference.single["list"](loaded[reference.name], text)
                    for name, group in texts.items() for k, text in enumerate(group)}

        def agreeing(kind: str, keys: list[tuple[str, int]]) -> tuple[dict, dict]:
            """The sides with `kind` whose output is tiktoken's on every text of `keys`."""
            good, failed = {}, {}
            for side in sides:
                call = side.single.get(kind)
                if call is None:
                    continue
                for key in keys:
                    difference = first_difference(peers.as_ids(kind, call(loaded[side.name], texts[key[0]][key[1]])),
                                                  reference_of(kind, expected[key]))
                    if difference:
                        failed[short(side.name)] = f"{key[0]} text: {difference}"
                        break
                else:
                    good[side.name] = side
            return good, failed

        for name in CORPORA:
            for kind in ("list", "array", "count"):
                good, failed = agreeing(kind, [(name, 0)])
                text = texts[name][0]
                calls = {short(n): (lambda call=side.single[kind], tok=loaded[n]: call(tok, text)) for n, side in good.items()}
                rows.append(row(f"warm, {encoding}, {name}, {kind}", len(text.encode()), turns_of(calls, args.turns), failed,
                                section="warm", encoding=encoding, corpus=name, kind=kind))
            ours = next(side for side in sides if side.name == OURS)
            if "array" in ours.single:
                text, tok = texts[name][0], loaded[OURS]
                times = turns_of({"encode": lambda: tok.encode(text), "encode_to_numpy": lambda: tok.encode_to_numpy(text)},
                                 args.turns)
                ratio = times["encode"] / times["encode_to_numpy"]
                say(f"encode_to_numpy at ×{ratio:.2f} the speed of encode, {encoding}, {name}")
                rows.append({"row": f"encode_to_numpy against encode, {encoding}, {name}", "section": "numpy",
                             "encoding": encoding, "corpus": name, "bytes": len(text.encode()), "seconds": times,
                             "ratio": ratio})
            for kind in ("list", "array"):
                keys = [(name, k) for k in range(1, args.cold_turns + 1)]
                good, failed = agreeing(kind, keys)
                samples: dict[str, list[float]] = {short(n): [] for n in good}
                for k in range(1, args.cold_turns + 1):
                    for n, side in good.items():
                        fresh = side.load()
                        seconds, result = timed(lambda: side.single[kind](fresh, texts[name][k]))
                        del result, fresh
                        samples[short(n)].append(seconds)
                rows.append(row(f"cold, {encoding}, {name}, {kind}", size, {n: median(v) for n, v in samples.items()}, failed,
                                section="cold", encoding=encoding, corpus=name, kind=kind))

        # Warm-up: a fresh tokenizer's passes over the same non-English text.
        text = texts["non-english"][0]
        good, failed = agreeing("list", [("non-english", 0)])
        passes = {}
        for n, side in good.items():
            fresh = side.load()
            passes[short(n)] = [timed(lambda: side.single["list"](fresh, text))[0] for _ in range(10)]
            del fresh
        ratios = {n: p[9] / p[1] for n, p in passes.items()}
        say(f"warm-up, {encoding}: second pass at ×{ratios.get(OURS, 0):.2f} the speed of the tenth; "
            + ", ".join(f"{n} {[round(size / 1e6 / s, 1) for s in p]}" for n, p in passes.items()))
        rows.append({"row": f"warm-up, {encoding}, non-english", "section": "warm-up", "encoding": encoding,
                     "bytes": len(text.encode()), "pass_seconds": passes, "second_over_tenth": ratios,
                     "ratio": ratios.get(OURS), "failed": failed})
        del loaded

    # The corpus, one thread: each side's fresh tokenizer encodes every document once.
    docs = documents.distinct_documents(args.corpus_bytes)
    total = documents.corpus_bytes(docs)
    say(f"corpus: {len(docs)} documents, {total / 1e6:.1f} MB")
    for encoding in peers.ENCODINGS:
        sides = peers.all_peers(encoding, 1)
        reference = next(side for side in sides if side.name.startswith(REFERENCE))
        expected = None
        for kind in ("list", "array"):
            samples: dict[str, list[float]] = {}
            failed = {}
            # tiktoken first: its ids are what the others are checked against.
            order = [reference] + [side for side in sides if side is not reference and kind in side.single]
            for turn in range(args.corpus_turns):
                for side in order:
                    call = side.single[kind]
                    fresh = side.load()
                    seconds, results = timed(lambda: [call(fresh, document) for document in docs])
                    del fresh
                    if turn == 0:
                        got = peers.as_batch_ids("list", [peers.as_ids(kind, result) for result in results])
                        if expected is None:
                            expected = got
                        difference = first_difference(got, expected)
                        if difference:
                            failed[short(side.name)] = difference
                    del results
                    if short(side.name) not in failed:
                        samples.setdefault(short(side.name), []).append(seconds)
                if turn == 0 and samples:
                    # Later turns, in the other order each time, retime only the sides that
                    # can be the fastest: those within 10x of it in the first turn.
                    fastest = min(values[0] for values in samples.values())
                    order = [side for side in order if samples.get(short(side.name), [float("inf")])[0] <= 10 * fastest]
                order.reverse()
            times = {name: median(values) for name, values in samples.items()}
            rows.append(row(f"corpus once, one thread, {encoding}, {kind}", total, times, failed, section="corpus",
                            encoding=encoding, kind=kind, documents=len(docs), sha256=documents.digest(docs),
                            turns={name: len(values) for name, values in samples.items()}))
    return rows


# -- all cores ------------------------------------------------------------------------


class CountingProcesses:
    """`count` processes, each counting its share of the corpus (every count-th document)
    with its own tokenizer on one thread whenever run() is called, all at once."""

    def __init__(self, encoding: str, count: int, corpus_bytes: int) -> None:
        self._workers = [
            subprocess.Popen([sys.executable, __file__, "--count-worker", encoding, str(i), str(count), str(corpus_bytes)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=one_thread_env())
            for i in range(count)
        ]
        self._expect("ready")

    def run(self) -> None:
        for worker in self._workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        self._expect("done")

    def _expect(self, answer: str) -> None:
        for worker in self._workers:
            line = worker.stdout.readline().strip()
            if line != answer:
                raise RuntimeError(f"a counting process answered {line!r}, not {answer!r}")

    def close(self) -> None:
        for worker in self._workers:
            worker.stdin.close()
            worker.wait()


def serve_counting(encoding: str, index: int, count: int, corpus_bytes: int) -> None:
    import documents
    import peers

    share = documents.distinct_documents(corpus_bytes)[index::count]
    side = peers.ours(encoding, 1)
    tokenizer = side.load()
    side.batch["count"](tokenizer, share)  # warm, as the batch it is compared with
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "go":
            side.batch["count"](tokenizer, share)
            print("done", flush=True)


def cores_rows(args) -> list[dict]:
    import documents
    import peers

    rows = []
    threads = cores()
    docs = documents.distinct_documents(args.corpus_bytes)
    total = documents.corpus_bytes(docs)
    say(f"all cores ({threads}): {len(docs)} documents, {total / 1e6:.1f} MB")
    for encoding in peers.ENCODINGS:
        sides = peers.all_peers(encoding, threads)
        reference = next(side for side in sides if side.name.startswith(REFERENCE))
        lists = reference.batch["list"](reference.load(), docs)
        for kind in ("list", "array"):
            cold, warm, failed, loaded = {}, {}, {}, {}
            for side in sides:
                call = side.batch.get(kind)
                if call is None:
                    continue
                fresh = side.load()
                seconds, result = timed(lambda: call(fresh, docs))
                difference = first_difference(peers.as_batch_ids(kind, result), batch_reference_of(kind, lists))
                del result
                if difference:
                    failed[short(side.name)] = difference
                    continue
                cold[short(side.name)] = seconds
                loaded[short(side.name)] = (call, fresh)
            rows.append(row(f"corpus batch, all cores, cold, {encoding}, {kind}", total, cold, failed, section="cores-cold",
                            encoding=encoding, kind=kind, threads=threads))
            calls = {n: (lambda call=call, tok=tok: call(tok, docs)) for n, (call, tok) in loaded.items()}
            warm = turns_of(calls, args.batch_turns)
            rows.append(row(f"corpus batch, all cores, warm, {encoding}, {kind}", total, warm, failed, section="cores-warm",
                            encoding=encoding, kind=kind, threads=threads))
            del loaded, calls
        del lists

        ours = peers.ours(encoding, threads)
        tokenizer = ours.load()
        times = turns_of({"encode_batch": lambda: ours.batch["list"](tokenizer, docs),
                          "count_batch": lambda: ours.batch["count"](tokenizer, docs)}, args.batch_turns)
        ratio = times["count_batch"] / times["encode_batch"]
        say(f"encode_batch at ×{ratio:.2f} the speed of count_batch, {encoding}")
        rows.append({"row": f"encode_batch against count_batch, {encoding}", "section": "encode-count", "encoding": encoding,
                     "bytes": total, "seconds": times, "ratio": ratio, "threads": threads})

        processes = CountingProcesses(encoding, threads, args.corpus_bytes)
        try:
            times = turns_of({"count_batch": lambda: ours.batch["count"](tokenizer, docs),
                              "processes": processes.run}, args.batch_turns)
        finally:
            processes.close()
        ratio = times["processes"] / times["count_batch"]
        say(f"count_batch at ×{ratio:.2f} the speed of {threads} one-thread processes, {encoding}")
        rows.append({"row": f"count_batch against {threads} processes, {encoding}", "section": "processes",
                     "encoding": encoding, "bytes": total, "seconds": times, "ratio": ratio, "threads": threads})
    return rows


# -- memory ---------------------------------------------------------------------------


def random_words(size: int, seed: int) -> str:
    """`size` bytes of random lowercase words of 2 to 13 letters, one space before each:
    nearly every word of a long stream of them is new."""
    import random

    rng = random.Random(seed)
    letters = bytes(range(ord("a"), ord("z") + 1))
    # Each random byte becomes a letter, except one in 8, which becomes a space.
    table = bytes(letters[b % 26] if b % 8 else ord(" ") for b in range(256))
    return rng.randbytes(size).translate(table).decode("ascii")


def rss_bytes() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def memory_rows(args) -> list[dict]:
    """The resident memory that encoding a long stream of distinct words leaves: what
    the word caches and the rest hold once the stream has gone by."""
    import peers

    rows = []
    chunk = MIB
    for encoding in peers.ENCODINGS:
        tokenizer = peers.ours(encoding, 1).load()
        tokenizer.encode("warm up the allocator")
        before = rss_bytes()
        start = time.perf_counter()
        for k in range(args.memory_bytes // chunk):
            ids = tokenizer.encode(random_words(chunk, k))
            del ids
        seconds = time.perf_counter() - start
        gc.collect()
        after = rss_bytes()
        say(f"memory, {encoding}: {args.memory_bytes / 1e9:.2f} GB of random words left {(after - before) / 1e6:.0f} MB "
            f"more resident ({after / 1e6:.0f} MB in all), {args.memory_bytes / 1e6 / seconds:.1f} MB/s")
        rows.append({"row": f"RSS growth after {args.memory_bytes >> 20} MiB of distinct random words, {encoding}",
                     "section": "memory", "encoding": encoding, "bytes": args.memory_bytes,
                     "rss_before": before, "rss_after": after, "growth_mb": (after - before) / 1e6, "seconds": seconds,
                     "ratio": None})
        del tokenizer
    return rows


# -- driver ---------------------------------------------------------------------------


def short(name: str) -> str:
    return name.split(" ")[0]


def one_thread_env() -> dict:
    env = dict(os.environ)
    # fastokens splits even one text over threads of its own unless told otherwise.
    env.update(RAYON_NUM_THREADS="1", TOKENIZERS_PARALLELISM="false", TIKTOKEN_CACHE_DIR="", RUST_BACKTRACE="0",
               OMP_NUM_THREADS="1", FASTOKENS_BPE_THREADS="1")
    return env


def run_part(part: str, args) -> list[dict]:
    """Runs one part in a child process with the environment it needs."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    env = one_thread_env() if part != "cores" else {**os.environ, "TIKTOKEN_CACHE_DIR": "", "RUST_BACKTRACE": "0"}
    command = [sys.executable, __file__, "--part", part, "--part-out", path, *args.passed]
    subprocess.run(command, env=env, check=True)
    try:
        return json.loads(pathlib.Path(path).read_text())
    finally:
        os.unlink(path)


def table(rows: list[dict]) -> str:
    lines = ["| row | vellum_core MB/s | best peer | its MB/s | ratio | not timed |", "|---|---|---|---|---|---|"]
    for r in rows:
        if "mb_per_s" in r:
            best = r.get("best_peer")
            mbps = r["mb_per_s"]
            not_timed = "; ".join(f"{side}: {why}" for side, why in r["failed"].items())
            lines.append(f"| {r['row']} | {mbps.get(OURS, 0):.1f} | {best or '-'} | {mbps.get(best, 0):.1f} | "
                         f"{'×%.2f' % r['ratio'] if r['ratio'] else '-'} | {not_timed} |")
        elif r.get("section") == "memory":
            lines.append(f"| {r['row']} | | | | {r['growth_mb']:.0f} MB more resident | |")
        else:
            lines.append(f"| {r['row']} | | | | ×{r['ratio']:.2f} | |")
    return "\n".join(lines)


def all_sides(rows: list[dict]) -> str:
    """Every side's MB/s per row, for the rows that time peers."""
    names: list[str] = []
    for r in rows:
        for side in r.get("mb_per_s", {}):
            if side not in names:
                names.append(side)
    lines = ["| row | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for r in rows:
        if "mb_per_s" in r:
            lines.append(f"| {r['row']} | " + " | ".join(f"{r['mb_per_s'][n]:.1f}" if n in r["mb_per_s"] else "-" for n in names) + " |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller inputs and fewer turns, for trying the rows out")
    parser.add_argument("--out", default=str(BENCH_DIR / "results"))
    parser.add_argument("--only", default="single,cores,memory", help="the parts to run: single, cores, memory")
    parser.add_argument("--part")
    parser.add_argument("--part-out")
    parser.add_argument("--count-worker", nargs=4)
    args = parser.parse_args()
    sys.path.insert(0, str(BENCH_DIR))
    if args.count_worker:
        encoding, index, count, corpus_bytes = args.count_worker
        serve_counting(encoding, int(index), int(count), int(corpus_bytes))
        return 0
    args.text_bytes = 256 << 10 if args.quick else MIB
    args.corpus_bytes = 4 * MIB if args.quick else 40 * MIB
    args.turns = 3 if args.quick else 7
    args.cold_turns = 2 if args.quick else 5
    args.corpus_turns = 2 if args.quick else 3
    args.batch_turns = 2 if args.quick else 3
    args.memory_bytes = 64 * MIB if args.quick else 1 << 30
    args.passed = ["--quick"] if args.quick else []
    if args.part:
        rows = {"single": single_rows, "cores": cores_rows, "memory": memory_rows}[args.part](args)
        pathlib.Path(args.part_out).write_text(json.dumps(rows))
        return 0
    rows = []
    for part in args.only.split(","):
        rows += run_part(part, args)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    import peers

    versions = sorted({name for r in rows for name in r.get("mb_per_s", {})})
    (out / "peers.json").write_text(json.dumps({"cores": cores(), "quick": args.quick, "sides": versions, "rows": rows}, indent=1))
    (out / "peers.md").write_text(
        f"# vellum_core against the exact peers\n\n{cores()} usable cores; ratio = the fastest peer's time over "
        f"vellum_core's (warm-up rows: the second pass's speed over the tenth's; encode/count rows: count_batch's "
        f"time over encode_batch's; process rows: the processes' time over count_batch's).\n\n"
        + table(rows) + "\n\n## Every side, MB/s\n\n" + all_sides(rows) + "\n")
    say(f"wrote {out / 'peers.md'}")
    del peers
    return 0


if __name__ == "__main__":
    sys.exit(main())
