"""The vellum_core benchmark suite: vellum_core side by side with tiktoken, HuggingFace
tokenizers and plain Python, all measured in one run on this machine.

    .venv/bin/python bench/run.py            # the full run, about ten minutes
    .venv/bin/python bench/run.py --quick    # inputs cut 16-fold, for trying the suite out

Writes bench/results/results.md, results.json and the PNG plots (see bench/README.md).
"""

from __future__ import annotations

import os

# Every peer runs on one thread, like vellum_core; these must be set before tiktoken or
# tokenizers is imported. An empty cache directory makes tiktoken read the local rank
# file directly instead of copying it into a cache first.
os.environ["RAYON_NUM_THREADS"] = "1"
os.environ["TOKENIZERS_PARALLELISM"] = "false"
os.environ["TIKTOKEN_CACHE_DIR"] = ""
# A peer that fails on a long run reports it in one line rather than a backtrace.
os.environ["RUST_BACKTRACE"] = "0"

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import datetime  # noqa: E402
import hashlib  # noqa: E402
import importlib.metadata  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from typing import Any, Callable  # noqa: E402

import batch_bench  # noqa: E402
import pipeline_bench  # noqa: E402
import sentencepiece_bench  # noqa: E402
import corpus  # noqa: E402
import decode_bench  # noqa: E402
import plain_compressor  # noqa: E402
import report  # noqa: E402
import subjects as subjects_module  # noqa: E402
from timing import CallFailed, Timing, human_size, human_time, measure, measure_together, run_series  # noqa: E402

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
KIB, MIB = 1 << 10, 1 << 20

SECTIONS = ("load", "throughput", "scaling", "memory", "compressor", "bert", "special", "batch", "decode",
            "pipeline", "sentencepiece")
THROUGHPUT_SUBJECTS = ("r50k_base", "cl100k_base", "o200k_base", "gpt2-json", "wordpiece", "cl100k-regex", "cl100k-json-auto")
THROUGHPUT_SUBJECTS += ("r50k_base-exact", "cl100k_base-exact", "o200k_base-exact")
# Also timed on the first call after loading, before the word caches hold anything.
FIRST_CALL_SUBJECTS = ("cl100k_base-exact", "o200k_base-exact")
# get_encoding's first call in a fresh process, against tiktoken's from a warm cache.
BUILTIN_LOAD_ENCODINGS = ("o200k_base", "cl100k_base")
TEXT_SCALING_SUBJECTS = ("r50k_base", "cl100k_base", "gpt2-json", "wordpiece")
RUN_SCALING_SUBJECTS = ("r50k_base", "cl100k_base", "gpt2-json")
RUN_CLASSES = {"letters": "a", "spaces": " ", "digits": "7"}
# The BERT pipeline: the corpora it is measured on, and its 10 MiB inputs of one kind.
BERT_CORPORA = ("english", "non-english")
BERT_LONG_INPUTS = {
    "one word": lambda size: "a" * size,
    "punctuation": lambda size: corpus.fit_to_size("!?.,;:()[]{}-'\"", size),
    "CJK ideographs": lambda size: corpus.fit_to_size("中文字符测试漢字", size),
}
# The 10 MiB inputs of one kind that every split mode is held to, and the modes: the
# default ASCII rules (on both kinds of vocabulary), each exact preset, a tokenizer.json's
# declared pipeline and a pattern that runs on PCRE2.
LONG_RUN_UNITS = {**RUN_CLASSES, "CJK": "\u4e2d", "CR LF": "\r\n", "'s": "'s"}
LONG_RUN_MODES = ("gpt2-json", "r50k_base", "r50k_base-exact", "cl100k_base-exact", "o200k_base-exact", "cl100k-json-auto", "cl100k-regex")
LONG_RUN_TARGETS = tuple((key, run_class) for key in LONG_RUN_MODES for run_class in LONG_RUN_UNITS)


@dataclasses.dataclass
class Config:
    quick: bool
    repeats: int = 5
    throughput_bytes: int = MIB
    text_sizes: tuple[int, ...] = tuple(KIB * 4**k for k in range(8))  # 1 KiB .. 16 MiB
    run_sizes: tuple[int, ...] = tuple(KIB * 2**k for k in range(11))  # 1 KiB .. 1 MiB
    long_run_sizes: tuple[int, int] = (5 * MIB, 10 * MIB)
    compressor_sizes: tuple[int, ...] = (MIB, 10 * MIB)
    limit_s: float = 10.0
    ceiling_s: float = 30.0

    @classmethod
    def make(cls, quick: bool) -> "Config":
        if not quick:
            return cls(quick=False)
        return cls(
            quick=True,
            repeats=3,
            throughput_bytes=64 * KIB,
            text_sizes=tuple(KIB * 4**k for k in range(6)),
            run_sizes=tuple(KIB * 2**k for k in range(7)),
            long_run_sizes=(MIB // 2, MIB),
            compressor_sizes=(64 * KIB, 640 * KIB),
            limit_s=2.0,
            ceiling_s=10.0,
        )


def say(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def git_state() -> dict:
    def git(*args: str) -> str:
        try:
            return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""

    return {"commit": git("rev-parse", "--short", "HEAD"), "src_changes": bool(git("status", "--porcelain", "--", "src"))}


def cpu_model() -> str:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine_info(config: Config) -> dict:
    import tiktoken
    import tokenizers

    import vellum_core

    module_path = pathlib.Path(vellum_core.__file__)
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": config.quick,
        "cpu": cpu_model(),
        # The CPUs this run may use (taskset narrows them), and the machine's.
        "cpus": len(os.sched_getaffinity(0)),
        "machine_cpus": os.cpu_count(),
        "load_average_start": os.getloadavg(),
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "vellum_core": str(module_path),
        "vellum_core_sha256": hashlib.sha256(module_path.read_bytes()).hexdigest()[:16],
        "tiktoken": tiktoken.__version__,
        "tokenizers": tokenizers.__version__,
        "git": git_state(),
        "threads": {name: os.environ[name] for name in ("RAYON_NUM_THREADS", "TOKENIZERS_PARALLELISM")},
        "repeats": config.repeats,
    }


class Suite:
    def __init__(self, config: Config, sections: set[str]):
        self.config = config
        self.sections = sections
        self.subjects = subjects_module.all_subjects()
        self.sources = corpus.all_sources(config.throughput_bytes)
        self.ours: dict[str, object] = {}
        self.peers: dict[str, object] = {}
        self.unavailable: dict[str, str] = {}  # subject -> why our side is not measured
        self.results: dict = {"corpora": {name: source.describe() for name, source in self.sources.items()}}

    # -- loading ---------------------------------------------------------------------

    def load_all(self) -> None:
        for key, subject in self.subjects.items():
            try:
                self.ours[key] = subject.ours_load()
            except Exception as error:  # a loader may reject a file format with any error type
                self.unavailable[key] = f"load fails: {type(error).__name__}: {error}"
            self.peers[key] = subject.peer_load()
            if key in self.unavailable:
                say(f"  {key}: ours not measured ({self.unavailable[key]})")
        self.results["unavailable"] = self.unavailable

    def section_load(self) -> None:
        say("== load time")
        rows = {}
        for key, subject in self.subjects.items():
            entry: dict[str, Any] = {"file": subject.file, "peer": subject.peer_name}
            calls: dict[str, Callable[[], Any]] = {"peer_timing": subject.peer_load}
            # A loader that fails has no time of its own to show.
            if key not in self.unavailable:
                calls["ours"] = subject.ours_load
            entry.update(self._timed_together(calls))
            rows[key] = entry
            ours, peer = report.median(entry.get("ours")), report.median(entry["peer_timing"])
            say(f"  {key}: ours {human_time(ours) if ours else '-'}, peer {human_time(peer) if peer else '-'}")
        for name in BUILTIN_LOAD_ENCODINGS:
            rows[f"{name}-builtin"] = entry = self._builtin_load(name)
            ours, peer = report.median(entry.get("ours")), report.median(entry.get("peer_timing"))
            say(f"  get_encoding({name!r}): ours {human_time(ours) if ours else '-'}, peer {human_time(peer) if peer else '-'}")
        self.results["load"] = rows

    def _builtin_load(self, name: str) -> dict:
        """get_encoding(name), each call the first of a fresh process, the two sides taking
        turns: vellum_core's built-in vocabulary against tiktoken's from a warm cache
        (filled from the local rank file under the key tiktoken gives the file's URL)."""
        from tiktoken_ext import openai_public

        cache = pathlib.Path(tempfile.mkdtemp(prefix="tiktoken-cache-"))
        seen: list[str] = []
        original = openai_public.load_tiktoken_bpe
        openai_public.load_tiktoken_bpe = lambda url, *args, **kwargs: seen.append(url) or {}
        try:
            openai_public.ENCODING_CONSTRUCTORS[name]()
        finally:
            openai_public.load_tiktoken_bpe = original
        for url in seen:
            local = subjects_module.vocab_file(url.rsplit("/", 1)[-1])
            shutil.copy(local, cache / hashlib.sha1(url.encode()).hexdigest())
        env = dict(os.environ, TIKTOKEN_CACHE_DIR=str(cache))
        samples: dict[str, list[float]] = {"ours": [], "peer_timing": []}
        for _ in range(max(self.config.repeats, 5) + 1):
            for side, key in (("ours", "ours"), ("tiktoken", "peer_timing")):
                probe = [sys.executable, str(BENCH_DIR / "encoding_load_probe.py"), side, name]
                finished = subprocess.run(probe, capture_output=True, timeout=300, env=env, check=True)
                samples[key].append(json.loads(finished.stdout)["seconds"])
        shutil.rmtree(cache, ignore_errors=True)
        entry: dict[str, Any] = {"file": "built in", "peer": f"tiktoken {importlib.metadata.version('tiktoken')} get_encoding, warm cache"}
        for key, values in samples.items():
            warmup, timed = values[0], values[1:]  # the first pair warms the page cache
            entry[key] = Timing(statistics.median(timed), timed, warmup).to_json()
        return entry

    # -- throughput ------------------------------------------------------------------

    def section_throughput(self) -> None:
        say(f"== throughput on {human_size(self.config.throughput_bytes)} of each corpus")
        rows: dict = {}
        for key in THROUGHPUT_SUBJECTS:
            subject = self.subjects[key]
            ours, peer = self.ours.get(key), self.peers[key]
            rows[key] = {}
            for name, source in self.sources.items():
                text = source.sized(self.config.throughput_bytes)
                entry: dict = {"bytes": len(text.encode("utf-8"))}
                peer_ids = subject.peer_encode(peer, text)
                entry["peer_tokens"] = len(peer_ids)
                encodes = {"peer_encode": lambda: subject.peer_encode(peer, text)}
                counts = {"peer_count": lambda: subject.peer_count(peer, text)}
                if key not in self.unavailable:
                    ours_ids = subject.ours_encode(ours, text)
                    entry["ours_tokens"] = len(ours_ids)
                    entry["ours_count_matches_encode"] = subject.ours_count(ours, text) == len(ours_ids)
                    entry["ids_equal"] = list(ours_ids) == list(peer_ids)
                    encodes["ours_encode"] = lambda: subject.ours_encode(ours, text)
                    counts["ours_count"] = lambda: subject.ours_count(ours, text)
                entry.update(self._timed_together(encodes))
                entry.update(self._timed_together(counts))
                if key in FIRST_CALL_SUBJECTS and key not in self.unavailable:
                    entry["ours_encode_first"] = self._first_calls(subject, text)
                rows[key][name] = entry
                say("  " + report.throughput_line(key, name, entry))
        self.results["throughput"] = rows

    def _first_calls(self, subject, text: str) -> dict:
        """The first encode of a tokenizer just loaded, whose word caches are empty: what
        text that a process has not seen before costs. The load itself is not timed."""
        samples = []
        for _ in range(self.config.repeats):
            tokenizer = subject.ours_load()
            start = time.perf_counter()
            ids = subject.ours_encode(tokenizer, text)
            samples.append(time.perf_counter() - start)
            del ids, tokenizer
        ordered = sorted(samples)
        return Timing(median_s=ordered[len(ordered) // 2], samples_s=samples, warmup_s=0.0).to_json()

    # -- scaling ---------------------------------------------------------------------

    def _timed_together(self, calls: dict) -> dict:
        """Figures of calls compared with each other; a failure becomes an "error" entry."""
        measured = measure_together(calls, self.config.repeats)
        return {name: (result.to_json() if isinstance(result, Timing) else {"error": str(result)}) for name, result in measured.items()}

    def _series(self, key: str, make_input, sizes) -> dict:
        """The encode series of both sides of one vocabulary (ours only when it works)."""
        subject = self.subjects[key]
        peer = self.peers[key]
        calls = {"peer": lambda text: subject.peer_encode(peer, text)}
        if key not in self.unavailable:
            ours = self.ours[key]
            calls = {"ours": lambda text: subject.ours_encode(ours, text), **calls}
        return run_series(
            make_input,
            calls,
            list(sizes),
            self.config.repeats,
            self.config.limit_s,
            self.config.ceiling_s,
            lambda line: say(f"    {line}"),
        )

    def section_scaling(self) -> None:
        english = self.sources["english"]
        text_rows: dict = {}
        say("== scaling on English prose")
        for key in TEXT_SCALING_SUBJECTS:
            say(f"  {key}")
            text_rows[key] = {side: series.to_json() for side, series in self._series(key, english.sized, self.config.text_sizes).items()}
        self.results["scaling_text"] = text_rows

        run_rows: dict = {}
        series_objects: dict = {}
        say("== scaling on runs of one class")
        for run_class, char in RUN_CLASSES.items():
            run_rows[run_class] = {}
            for key in RUN_SCALING_SUBJECTS:
                say(f"  {run_class} {key}")
                measured = self._series(key, lambda size, char=char: char * size, self.config.run_sizes)
                for side, series in measured.items():
                    series_objects[(run_class, key, side)] = series
                    run_rows[run_class].setdefault(key, {})[side] = series.to_json()
        word_base = corpus.one_word(english.text)
        run_rows["word"] = {"wordpiece": {}}
        say("  word without spaces, wordpiece")
        measured = self._series("wordpiece", lambda size: corpus.fit_to_size(word_base, size), self.config.run_sizes)
        for side, series in measured.items():
            series_objects[("word", "wordpiece", side)] = series
            run_rows["word"]["wordpiece"][side] = series.to_json()
        self.results["scaling_runs"] = run_rows
        self._long_runs(series_objects, word_base)

    def _long_runs(self, series_objects: dict, word_base: str) -> None:
        """The sizes the targets name (10 MiB and half of it), beyond the plotted series.

        The peer is run at the larger size only when its own series predicts it to finish
        within the time limit; a quadratic peer would take hours there.
        """
        say("== long runs")
        def repeated(unit: str) -> Callable[[int], str]:
            return lambda size: unit * (size // len(unit.encode("utf-8")))

        cases: list[tuple[str, str, Callable[[int], str]]] = [
            (key, run_class, repeated(LONG_RUN_UNITS[run_class])) for key, run_class in LONG_RUN_TARGETS
        ]
        cases.append(("wordpiece", "word", lambda size: corpus.fit_to_size(word_base, size)))
        half, full = self.config.long_run_sizes
        rows = []
        for key, run_class, make_input in cases:
            subject = self.subjects[key]
            entry: dict = {"subject": key, "class": run_class, "half_bytes": half, "full_bytes": full}
            if key not in self.unavailable:
                tokenizer = self.ours[key]
                # Both sizes take turns, so that their ratio compares like with like.
                inputs = {"ours_half": make_input(half), "ours_full": make_input(full)}
                measured = measure_together(
                    {label: (lambda data=data: subject.ours_encode(tokenizer, data)) for label, data in inputs.items()},
                    self.config.repeats,
                )
                del inputs
                for label, size in (("ours_half", half), ("ours_full", full)):
                    result = measured[label]
                    if isinstance(result, CallFailed):
                        entry["ours_failed"] = f"fails at {human_size(size)}: {result}"
                        break
                    entry[label] = result.to_json()
            peer_series = series_objects.get((run_class, key, "peer"))
            predicted = peer_series.predict(full) if peer_series and not peer_series.stopped else None
            if predicted is not None and predicted <= self.config.limit_s:
                data = make_input(full)
                peer = self.peers[key]
                try:
                    entry["peer_full"] = measure(lambda: subject.peer_encode(peer, data), 1).to_json()
                except CallFailed as failure:
                    entry["peer_skipped"] = f"fails: {failure}"
                del data
            else:
                if peer_series is None:
                    entry["peer_skipped"] = "no series of this kind to predict its time from"
                elif peer_series.stopped:
                    entry["peer_skipped"] = f"its series {peer_series.stopped}"
                else:
                    entry["peer_skipped"] = f"predicted {predicted:.0f} s from its series"
            rows.append(entry)
            say("  " + report.long_run_line(entry))
        self.results["long_runs"] = rows

    # -- memory ----------------------------------------------------------------------

    def _probe(self, kind: str, path: str, *extra: str) -> dict:
        probe = [sys.executable, str(BENCH_DIR / "memory_probe.py"), kind, path, *extra]
        command = [sys.executable, "-S", str(BENCH_DIR / "launch.py"), *probe]
        finished = subprocess.run(command, capture_output=True, timeout=300)
        lines = finished.stdout.decode().strip().splitlines()
        launcher = json.loads(lines[-1]) if lines else {"exit": finished.returncode}
        if launcher["exit"] != 0 or len(lines) < 2:
            message = finished.stderr.decode(errors="replace").strip().splitlines()
            return {"error": (message or [f"exit status {launcher['exit']}"])[-1]}
        reported = json.loads(lines[-2])
        reported["child_maxrss_kib"] = launcher["child_maxrss_kib"]
        return reported

    def section_memory(self) -> None:
        say("== peak memory after load (fresh process each)")
        kinds = {
            "r50k_base": ("ours-tiktoken", "tiktoken"),
            "cl100k_base": ("ours-tiktoken", "tiktoken"),
            "o200k_base": ("ours-tiktoken", "tiktoken"),
            "gpt2-json": ("ours-hf-json", "hf-json"),
            "gpt2-pairs-json": ("ours-hf-json", "hf-json"),
            "wordpiece": ("ours-wordpiece", "hf-wordpiece"),
        }
        patterns = {
            "r50k_base": subjects_module.R50K_PATTERN,
            "cl100k_base": subjects_module.registry_pattern("cl100k_base"),
            "o200k_base": subjects_module.registry_pattern("o200k_base"),
        }
        rows = {}
        for key, (ours_kind, peer_kind) in kinds.items():
            path = self.subjects[key].file
            extra = (patterns[key],) if key in patterns else ()
            entry = {"peer": self._probe(peer_kind, path, *extra)}
            if key not in self.unavailable:
                entry["ours"] = self._probe(ours_kind, path)
            rows[key] = entry
            say("  " + report.memory_line(key, entry))
        self.results["memory"] = rows

    # -- compressor ------------------------------------------------------------------

    def section_compressor(self) -> None:
        import vellum_core

        say("== compressor")
        compressor = vellum_core.Compressor()
        rows: dict = {"sizes": {}}
        # Every size repeats the smallest text, so that the growth from one size to the
        # next measures the compressor and not a change of content.
        sample = self.sources["english"].sized(self.config.compressor_sizes[0])
        for size in self.config.compressor_sizes:
            text = corpus.fit_to_size(sample, size)
            compressed = plain_compressor.compress(text)
            entry: dict = {"bytes": len(text.encode("utf-8")), "compressed_bytes": len(compressed.encode("utf-8"))}
            compresses = {"peer_compress": lambda: plain_compressor.compress(text)}
            decompresses = {"peer_decompress": lambda: plain_compressor.decompress(compressed)}
            entry["compress_equal"] = compressor.compress(text) == compressed
            entry["decompress_equal"] = compressor.decompress(compressed) == plain_compressor.decompress(compressed)
            compresses["ours_compress"] = lambda: compressor.compress(text)
            decompresses["ours_decompress"] = lambda: compressor.decompress(compressed)
            entry.update(self._timed_together(compresses))
            entry.update(self._timed_together(decompresses))
            rows["sizes"][str(size)] = entry
            say("  " + report.compressor_line(size, entry))
        self.results["compressor"] = rows

    # -- the BERT pipeline ----------------------------------------------------------

    def section_bert(self) -> None:
        subject = subjects_module.bert_subject()
        say(f"== BERT pipeline, {subject.peer_name}")
        ours, peer = subject.ours_load(), subject.peer_load()
        rows: dict = {"peer": subject.peer_name, "throughput": {}, "long": {}}
        for name in BERT_CORPORA:
            text = self.sources[name].sized(self.config.throughput_bytes)
            entry: dict = {"bytes": len(text.encode("utf-8"))}
            entry["ids_equal"] = list(subject.ours_encode(ours, text)) == list(subject.peer_encode(peer, text))
            entry.update(
                self._timed_together({"ours_encode": lambda: subject.ours_encode(ours, text), "peer_encode": lambda: subject.peer_encode(peer, text)})
            )
            rows["throughput"][name] = entry
            say("  " + report.throughput_line(subject.key, name, entry))
        size = self.config.long_run_sizes[1]
        for name, make_input in BERT_LONG_INPUTS.items():
            data = make_input(size)
            try:
                rows["long"][name] = {"bytes": size, "ours": measure(lambda: subject.ours_encode(ours, data), self.config.repeats).to_json()}
            except CallFailed as failure:
                rows["long"][name] = {"bytes": size, "error": str(failure)}
            del data
            say(f"  {name}, {human_size(size)}: {human_time(report.median(rows['long'][name].get('ours')) or float('nan'))}")
        self.results["bert"] = rows

    # -- special tokens ----------------------------------------------------------------

    def section_special(self) -> None:
        """What searching for special tokens costs on text that holds none: cl100k_base
        exact on English prose, with allowed_special="all" and without."""
        key = "cl100k_base-exact"
        say(f"== special tokens, {key}")
        if key in self.unavailable:
            self.results["special"] = {"error": self.unavailable[key]}
            return
        ours = self.ours[key]
        text = self.sources["english"].sized(self.config.throughput_bytes)
        entry: dict = {"bytes": len(text.encode("utf-8")), "subject": key, "corpus": "english"}
        entry["ids_equal"] = ours.encode(text, allowed_special="all") == ours.encode(text)
        entry.update(
            self._timed_together({"ours_all": lambda: ours.encode(text, allowed_special="all"), "ours_default": lambda: ours.encode(text)})
        )
        say("  " + report.special_line(entry))
        self.results["special"] = entry

    # -- batches and threads (bench/batch_bench.py) ---------------------------------

    def section_batch(self) -> None:
        say("== batches and threads (child process, peers' pools at 2 threads)")
        self.results["batch"] = batch_bench.run(self.config.repeats)
        for row in report.batch_rows(self.results):
            say(f"  {row.what}: {report.fmt_value(row.ours, row.unit)} / {report.fmt_value(row.peer, row.unit)} ({report.fmt_ratio(row)})")

    # -- decoding (bench/decode_bench.py) -------------------------------------------

    def section_decode(self) -> None:
        """tiktoken's byte decoders and the decode stream, cl100k_base exact."""
        key = "cl100k_base-exact"
        say(f"== decoding, {key}")
        if key in self.unavailable:
            self.results["decode"] = {"error": self.unavailable[key]}
            return
        import tokenizers

        hf = tokenizers.Tokenizer.from_file(subjects_module.vocab_file("cl100k-tokenizer.json"))
        texts = {name: self.sources[name].sized(self.config.throughput_bytes) for name in ("english", "non-english")}
        rows = decode_bench.measure(self.ours[key], self.peers[key], hf, texts, self._timed_together, self.config.quick,
                                    fresh=self.subjects[key].ours_load)
        self.results["decode"] = {"subject": key, "corpora": rows}
        for row in report.decode_rows(self.results):
            say(f"  {row.what}: {report.fmt_value(row.ours, row.unit)} / {report.fmt_value(row.peer, row.unit)} ({report.fmt_ratio(row)})")

    # -- the whole tokenizer.json pipeline (bench/pipeline_bench.py) -------------------

    def section_pipeline(self) -> None:
        say("== Tokenizer against HF Tokenizer (child process, HF's pool on every core)")
        self.results["pipeline"] = pipeline_bench.run(self.config.repeats, self.config.throughput_bytes)
        for line in pipeline_bench.lines(self.results["pipeline"]):
            say(f"  {line}")

    # -- Unigram models and .model files (bench/sentencepiece_bench.py) -------------------

    def section_sentencepiece(self) -> None:
        say("== Unigram models and SentencePiece .model files")
        self.results["sentencepiece"] = sentencepiece_bench.run(self.config.repeats, self.config.throughput_bytes)
        for line in sentencepiece_bench.lines(self.results["sentencepiece"]):
            say(f"  {line}")
    def run(self) -> dict:
        say("== loading every vocabulary once")
        self.load_all()
        for section in SECTIONS:
            if section in self.sections:
                started = time.perf_counter()
                getattr(self, f"section_{section}")()
                self.results.setdefault("section_seconds", {})[section] = round(time.perf_counter() - started, 1)
        return self.results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="inputs cut 16-fold; targets are not judged")
    parser.add_argument("--only", default=",".join(SECTIONS), help=f"comma-separated sections out of {','.join(SECTIONS)}")
    parser.add_argument("--out", help="output directory (default bench/results, or a temporary one with --quick)")
    parser.add_argument("--report-only", metavar="JSON", help="measure nothing: write results.md and the plots again from a results.json")
    args = parser.parse_args()
    if args.report_only:
        earlier = pathlib.Path(args.report_only)
        write_outputs(json.loads(earlier.read_text()), pathlib.Path(args.out) if args.out else earlier.parent)
        return 0
    sections = set(args.only.split(","))
    unknown = sections - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")

    try:
        import vellum_core  # noqa: F401
    except ImportError as error:
        say(f"vellum_core is not importable ({error}). Build and install it with `bash scripts/setup.sh`, or put a build directory on PYTHONPATH.")
        return 2
    missing = corpus.missing_inputs() + subjects_module.missing_vocabularies(subjects_module.all_subjects())
    if missing:
        say("missing inputs: " + ", ".join(missing) + " (set VELLUM_VOCAB_DIR for the vocabularies)")
        return 2

    config = Config.make(args.quick)
    out_dir = pathlib.Path(args.out) if args.out else (pathlib.Path(tempfile.mkdtemp(prefix="vellum-bench-")) if args.quick else BENCH_DIR / "results")
    out_dir.mkdir(parents=True, exist_ok=True)

    started = time.perf_counter()
    meta = machine_info(config)
    say(f"vellum_core from {meta['vellum_core']}; tiktoken {meta['tiktoken']}, tokenizers {meta['tokenizers']}")
    results: dict[str, Any] = {"meta": meta, "config": dataclasses.asdict(config)}
    results.update(Suite(config, sections).run())
    meta["load_average_end"] = os.getloadavg()
    meta["total_seconds"] = round(time.perf_counter() - started, 1)

    write_outputs(results, out_dir)
    return 0


def write_outputs(results: dict, out_dir: pathlib.Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    table = report.build_rows(results)
    results["rows"] = table
    (out_dir / "results.json").write_text(json.dumps(results, indent=1, ensure_ascii=False) + "\n")
    (out_dir / "results.md").write_text(report.markdown(results, table))
    plots = report.plots(results, out_dir)
    say(f"wrote {out_dir / 'results.md'}, {out_dir / 'results.json'} and {len(plots)} plots (run took {results['meta']['total_seconds']:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
