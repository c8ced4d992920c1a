"""The batch section of the benchmark suite (`bench/run.py --only batch`): encode_batch
on native threads, Python threads calling encode at once, and the cost of a short call.

It runs in a child process of its own, since its peers need their thread pools
(RAYON_NUM_THREADS=2 and TOKENIZERS_PARALLELISM for HF) while the rest of the suite pins
every peer to one thread, and the environment must be set before they are imported.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
# The module of an earlier commit, for the short-call comparison (bench/build_baseline.sh).
BASELINE_DIR = os.path.join(os.path.dirname(BENCH_DIR), "build", "baseline")
BATCH_TEXTS = 1000
THREAD_COUNTS = (1, 2, 3, 4)
PYTHON_THREAD_COUNTS = (1, 2, 4, 8)
PYTHON_TEXT_BYTES = 64 * 1024
SHORT_TEXTS = 200_000
SHORT_LATENCY_CALLS = 20_000
SHORT_TEXT = "The quick brown fox jumps over the lazy dog, and then it runs off into the woods again!!"


def slices_of_english(count: int, seed: int, shortest: int, longest: int) -> list[str]:
    """`count` slices of the English corpus, each `shortest` to `longest` characters long,
    at random places."""
    import corpus

    text = corpus.english_prose().text
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        size = rng.randrange(shortest, longest + 1)
        start = rng.randrange(len(text) - size)
        out.append(text[start : start + size])
    return out


def batch_of_english(count: int, seed: int = 2) -> list[str]:
    """`count` slices of the English corpus, each 1-10 KB long, at random places."""
    return slices_of_english(count, seed, 1000, 10_000)


def short_texts(count: int = SHORT_TEXTS, seed: int = 4) -> list[str]:
    """`count` slices of the English corpus of 30-80 bytes each, at random places: the
    rows of a dataset, mostly short."""
    return slices_of_english(count, seed, 30, 80)


def short_thread_counts() -> list[int]:
    """1, 2, 4, ... up to the cores this process may use, and that number itself."""
    cores = len(os.sched_getaffinity(0))
    counts = [1]
    while counts[-1] * 2 < cores:
        counts.append(counts[-1] * 2)
    if cores > 1:
        counts.append(cores)
    return counts


def short_latencies(encode, texts: list[str]) -> dict:
    """Median and 99th percentile of single encode calls, one per text, after one warm
    pass over all of them."""
    for text in texts:
        encode(text)
    clock = time.perf_counter_ns
    samples = []
    for text in texts:
        started = clock()
        encode(text)
        samples.append(clock() - started)
    samples.sort()
    return {"calls": len(samples), "median_s": samples[len(samples) // 2] / 1e9,
            "p99_s": samples[int(len(samples) * 0.99)] / 1e9, "max_s": samples[-1] / 1e9}


def _one_thread_seconds(tok, texts: list[str], calls: int = 3) -> dict:
    """The best of `calls` one-thread count_batch and encode_batch of `texts`."""
    import gc

    out = {}
    for name in ("count", "encode"):
        method = getattr(tok, f"{name}_batch")
        best = float("inf")
        for _ in range(calls):
            gc.disable()
            started = time.perf_counter()
            result = method(texts, num_threads=1)
            best = min(best, time.perf_counter() - started)
            gc.enable()
            del result
        out[name] = best
    return out


def _old_short_batches(turns: int = 5) -> dict | None:
    """One thread's count_batch and encode_batch of the short texts on the module of
    bench/build_baseline.sh and on this build, each turn a fresh process of each, one
    after the other, so that both start from the same state: the turns' own ratios,
    paired (None without the earlier module)."""
    import vellum_core

    if not (os.path.isdir(BASELINE_DIR) and any(name.startswith("vellum_core") for name in os.listdir(BASELINE_DIR))):
        return None
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    this_build = os.path.dirname(os.path.abspath(vellum_core.__file__))

    def one_turn(module_dir: str) -> dict:
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--short-old", module_dir],
                               capture_output=True, text=True, env=env)
        if child.returncode != 0:
            raise RuntimeError(child.stderr[-2000:])
        return json.loads(child.stdout)

    turns_out = [{"old": one_turn(BASELINE_DIR), "new": one_turn(this_build)} for _ in range(turns)]
    with open(os.path.join(BASELINE_DIR, "COMMIT")) as commit:
        return {"commit": commit.read().strip(), "turns": turns_out}


def _serve_short_old(module_dir: str) -> None:
    """One side of a turn of _old_short_batches, in a child: the figures of the module in
    `module_dir`."""
    sys.path.insert(0, module_dir)
    import subjects
    import vellum_core

    assert os.path.dirname(os.path.abspath(vellum_core.__file__)) == os.path.abspath(module_dir)
    tok = vellum_core.BPETokenizer.from_tiktoken_file(subjects.vocab_file("cl100k_base.tiktoken"), pattern="cl100k_base")
    texts = short_texts()
    tok.count_batch(texts, num_threads=1)
    print(json.dumps(_one_thread_seconds(tok, texts)))


class PythonThreads:
    """`threads` Python threads, started once, that each call `call` on their share of
    the texts whenever run() is called. Starting and joining eight threads takes about
    2 ms here, a sixth of what they then encode, so the threads wait between runs and
    only the encoding is timed."""

    def __init__(self, call, texts: list, threads: int) -> None:
        self._shares = [texts[i::threads] for i in range(threads)]
        self._call = call
        self._start = threading.Barrier(threads + 1)
        self._done = threading.Barrier(threads + 1)
        self._closing = False
        self._workers = [threading.Thread(target=self._work, args=(share,), daemon=True) for share in self._shares]
        for worker in self._workers:
            worker.start()

    def _work(self, share: list) -> None:
        while True:
            self._start.wait()
            if self._closing:
                return
            results = [self._call(text) for text in share]
            del results  # freed by the thread that made them, inside the timed run
            self._done.wait()

    def run(self) -> None:
        self._start.wait()
        self._done.wait()

    def close(self) -> None:
        self._closing = True
        self._start.wait()
        for worker in self._workers:
            worker.join()


class SplitBatchProcesses:
    """`parts` processes that each run one thread's share of a batch (every parts-th text)
    whenever run() is called, at the same time: encode_batch of the 1-10 KB texts
    (`kind` "long") or count_batch of the short ones ("short"). Nothing is shared between
    them, so their throughput against one thread is what this host gives that many busy
    cores at that moment, measured in the same turns as the threads: a shared machine's
    neighbours can hold it well below `parts`×, and a batch on as many threads with it."""

    def __init__(self, parts: int, kind: str, count: int) -> None:
        self._workers = [
            subprocess.Popen([sys.executable, os.path.abspath(__file__), "--part", str(part), str(parts), kind, str(count)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for part in range(parts)
        ]
        for worker in self._workers:
            if worker.stdout.readline().strip() != "ready":
                raise RuntimeError("a batch-share process did not start")

    def run(self) -> "SplitBatchProcesses._Results":
        for worker in self._workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        self._expect("done")
        return SplitBatchProcesses._Results(self)

    class _Results:
        """Stands for the processes' results: freeing it waits until they have freed
        theirs, so that, as with the threads' results, freeing is neither timed nor done
        while the next call is timed."""

        def __init__(self, owner: "SplitBatchProcesses") -> None:
            self._owner = owner

        def __del__(self) -> None:
            self._owner._expect("freed")

    def _expect(self, answer: str) -> None:
        for worker in self._workers:
            if worker.stdout.readline().strip() != answer:
                raise RuntimeError(f"a batch-share process did not answer {answer!r}")

    def close(self) -> None:
        for worker in self._workers:
            worker.stdin.close()
            worker.wait()


def _serve_part(part: int, parts: int, kind: str, count: int) -> None:
    """The loop of one SplitBatchProcesses worker."""
    import gc

    import subjects

    ours = subjects.all_subjects()["cl100k_base-exact"].ours_load()
    if kind == "long":
        texts = batch_of_english(count)[part::parts]
        call = ours.encode_batch
    else:
        texts = short_texts(count)[part::parts]
        call = ours.count_batch
    call(texts, num_threads=1)
    gc.collect()
    gc.disable()  # as in the timed calls of the parent
    print("ready", flush=True)
    for _ in sys.stdin:
        result = call(texts, num_threads=1)
        print("done", flush=True)
        del result  # after the answer, as the parent frees its results untimed
        print("freed", flush=True)


def _short_call_seconds(module_dir: str | None, calls: int = 200_000) -> float:
    """Seconds per encode of SHORT_TEXT (cl100k_base), best of 5, in a fresh process that
    imports vellum_core from `module_dir` first (None: the module under test)."""
    program = (
        "import sys, time\n"
        + (f"sys.path.insert(0, {module_dir!r})\n" if module_dir else "")
        + "import vellum_core\n"
        + f"tok = vellum_core.BPETokenizer.from_tiktoken_file(sys.argv[1])\n"
        + f"text = {SHORT_TEXT!r}\n"
        + "best = 1e9\n"
        + "for _ in range(5):\n"
        + "    t = time.perf_counter()\n"
        + f"    for _ in range({calls}): tok.encode(text)\n"
        + f"    best = min(best, (time.perf_counter() - t) / {calls})\n"
        + "print(vellum_core.__file__, best)\n"
    )
    import subjects

    env = dict(os.environ)
    if module_dir:
        env.pop("PYTHONPATH", None)
    out = subprocess.run([sys.executable, "-c", program, subjects.vocab_file("cl100k_base.tiktoken")],
                         capture_output=True, text=True, env=env, check=True).stdout.split()
    return float(out[1])


def measure_all(repeats: int) -> dict:
    import tiktoken
    import tokenizers

    import subjects
    import vellum_core
    from timing import measure_together

    def figures(calls: dict) -> dict:
        return {name: timing.to_json() for name, timing in measure_together(calls, repeats).items()}

    texts = batch_of_english(BATCH_TEXTS)
    total_bytes = sum(len(t.encode()) for t in texts)
    cl100k = subjects.all_subjects()["cl100k_base-exact"]
    ours = cl100k.ours_load()
    peer = cl100k.peer_load()
    hf_path = subjects.vocab_file("cl100k-tokenizer.json")
    ours_hf = vellum_core.BPETokenizer.from_hf_json(hf_path, pattern="auto")
    peer_hf = tokenizers.Tokenizer.from_file(hf_path)
    results: dict = {"texts": len(texts), "bytes": total_bytes, "tiktoken_version": tiktoken.__version__, "tokenizers_version": tokenizers.__version__}

    # The two processes take their turns beside the thread counts, so that the host's own
    # figure and the threads' are measured at the same moments.
    halves = SplitBatchProcesses(2, "long", BATCH_TEXTS)
    try:
        calls = {f"ours_{n}": (lambda n=n: ours.encode_batch(texts, num_threads=n)) for n in THREAD_COUNTS}
        results["threads"] = figures({**calls, "procs_2": halves.run})
    finally:
        halves.close()
    results["tiktoken"] = figures({
        "ours_2": lambda: ours.encode_batch(texts, num_threads=2),
        "peer_2": lambda: peer.encode_ordinary_batch(texts, num_threads=2),
    })
    results["ids_equal_tiktoken"] = ours.encode_batch(texts[:50]) == peer.encode_ordinary_batch(texts[:50])
    results["hf"] = figures({
        "ours_2": lambda: ours_hf.encode_batch(texts, num_threads=2),
        "peer_2": lambda: [e.ids for e in peer_hf.encode_batch(texts, add_special_tokens=False)],
    })
    results["ids_equal_hf"] = ours_hf.encode_batch(texts[:50]) == [e.ids for e in peer_hf.encode_batch(texts[:50], add_special_tokens=False)]

    long_texts = [t.encode() for t in batch_of_english(400, seed=3)]
    joined = b"".join(long_texts)
    python_texts = [joined[i : i + PYTHON_TEXT_BYTES] for i in range(0, 32 * PYTHON_TEXT_BYTES, PYTHON_TEXT_BYTES)]
    results["python_threads_bytes"] = sum(len(t) for t in python_texts)
    pools = {n: PythonThreads(ours.encode, python_texts, n) for n in PYTHON_THREAD_COUNTS}
    results["python_threads"] = figures({f"ours_{n}": pool.run for n, pool in pools.items()})
    for pool in pools.values():
        pool.close()

    # Dataset rows: many short texts, where the threads meet most often.
    short = short_texts()
    counts = short_thread_counts()
    # The host's own figure for each thread count: count_batch's work split over as many
    # one-thread processes, in the same turns.
    shares = {n: SplitBatchProcesses(n, "short", SHORT_TEXTS) for n in counts[1:]}
    calls = {}
    for n in counts:
        calls[f"count_{n}"] = lambda n=n: ours.count_batch(short, num_threads=n)
        calls[f"encode_{n}"] = lambda n=n: ours.encode_batch(short, num_threads=n)
        if n in shares:
            calls[f"procs_{n}"] = shares[n].run
    load_before = os.getloadavg()
    try:
        short_figures = figures(calls)
    finally:
        for share in shares.values():
            share.close()
    results["short_texts"] = {"texts": len(short), "bytes": sum(len(t.encode()) for t in short),
                              "cores": len(os.sched_getaffinity(0)), "figures": short_figures,
                              "load_average": [load_before, os.getloadavg()]}
    results["short_texts"]["old"] = _old_short_batches()
    results["short_latency"] = short_latencies(ours.encode, short[:SHORT_LATENCY_CALLS])

    results["short_call"] = {"bytes": len(SHORT_TEXT.encode()), "new_s": [], "old_s": [], "old_commit": None}
    old_available = os.path.isdir(BASELINE_DIR) and any(name.startswith("vellum_core") for name in os.listdir(BASELINE_DIR))
    if old_available:
        with open(os.path.join(BASELINE_DIR, "COMMIT")) as commit:
            results["short_call"]["old_commit"] = commit.read().strip()
    for _ in range(3):
        results["short_call"]["new_s"].append(_short_call_seconds(None))
        if old_available:
            results["short_call"]["old_s"].append(_short_call_seconds(BASELINE_DIR))
    return results


def run(repeats: int) -> dict:
    """The section's figures, measured in a child process with the peers' pools on."""
    env = dict(os.environ, RAYON_NUM_THREADS="2", TOKENIZERS_PARALLELISM="true")
    child = subprocess.run([sys.executable, os.path.abspath(__file__), str(repeats)], capture_output=True, text=True, env=env)
    if child.returncode != 0:
        raise RuntimeError(child.stderr[-2000:])
    return json.loads(child.stdout)


if __name__ == "__main__":
    sys.path.insert(0, BENCH_DIR)
    if sys.argv[1] == "--part":
        _serve_part(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
        sys.exit(0)
    if sys.argv[1] == "--short-old":
        _serve_short_old(sys.argv[2])
        sys.exit(0)
    started = time.perf_counter()
    figures_out = measure_all(int(sys.argv[1]))
    figures_out["seconds"] = round(time.perf_counter() - started, 1)
    print(json.dumps(figures_out))
