"""The SentencePiece section of the benchmark suite (`bench/run.py --only sentencepiece`):
Unigram models and .model files.

Rows, one thread unless said otherwise:
- Unigram tokenizer.json files: `Tokenizer.encode(text).ids` against HF
  `Tokenizer.encode(text).ids` on 1 MiB of English prose and 1 MiB of non-English text
  (target 20x);
- .model files (Llama 2, BPE; the sentencepiece Unigram test model):
  `Tokenizer.from_file(path).encode(text).ids` against
  `SentencePieceProcessor(model_file=path).encode(text)` on the same texts (target 5x);
- batches: `encode_batch` of 1,000 English texts of 1-10 KB on every core this process may
  use (its affinity) against
  sentencepiece's `encode(list, num_threads=cores)` (target 5x);
- long inputs: 10 MiB and 20 MiB of one character, of spaces and of CJK through each
  .model and Unigram file (target: 10 MiB under 0.5 s, 20 MiB at most 2.2 times 10 MiB).
"""

from __future__ import annotations

import os

UNIGRAM_FILES = {
    "Mon Unigram (byte fallback)": "hf/mon-unigram-bytefallback.tokenizer.json",
    "botchan Unigram": "hf/botchan-unigram-1000.tokenizer.json",
}
MODEL_FILES = {
    "Llama 2 .model (BPE)": "sentencepiece/llama-2.model",
    "botchan .model (Unigram)": "sentencepiece/botchan_en_unigram_1000.model",
}
LONG_UNITS = {"one char": "a", "spaces": " ", "CJK": "中"}
MIB = 1 << 20


def _median(timing) -> float | None:
    return getattr(timing, "median_s", None)


def measure_all(repeats: int, size: int) -> dict:
    import sentencepiece
    import tokenizers

    import corpus
    import vellum_core
    from batch_bench import batch_of_english
    from subjects import VOCAB_DIR
    from timing import measure_together

    texts = {"english": corpus.english_prose().sized(size),
             "non-english": corpus.non_english(max(1, size // len(corpus.LANGUAGES))).sized(size)}
    cores = len(os.sched_getaffinity(0))  # the cores this process may use
    rows: dict = {"bytes": size, "cores": cores, "unigram": {}, "model": {}, "long": {}}

    for label, name in UNIGRAM_FILES.items():
        path = str(VOCAB_DIR / name)
        ours, peer = vellum_core.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(path)
        entry = {"file": name}
        for corpus_name, text in texts.items():
            timed = measure_together({"ours": lambda: ours.encode(text).ids, "peer": lambda: peer.encode(text).ids}, repeats)
            entry[corpus_name] = {k: _median(t) for k, t in timed.items()}
            entry[corpus_name]["ids_equal"] = ours.encode(text).ids == peer.encode(text).ids
        rows["unigram"][label] = entry

    batch = batch_of_english(1000)
    for label, name in MODEL_FILES.items():
        path = str(VOCAB_DIR / name)
        ours, peer = vellum_core.Tokenizer.from_file(path), sentencepiece.SentencePieceProcessor(model_file=path)
        entry = {"file": name}
        for corpus_name, text in texts.items():
            timed = measure_together({"ours": lambda: ours.encode(text).ids, "peer": lambda: peer.encode(text)}, repeats)
            entry[corpus_name] = {k: _median(t) for k, t in timed.items()}
            entry[corpus_name]["ids_equal"] = ours.encode(text).ids == peer.encode(text)
        timed = measure_together({
            "ours": lambda: [e.ids for e in ours.encode_batch(batch, num_threads=cores)],
            "peer": lambda: peer.encode(batch, num_threads=cores),
        }, repeats)
        entry["batch"] = {k: _median(t) for k, t in timed.items()}
        rows["model"][label] = entry

    subjects = {label: str(VOCAB_DIR / name) for label, name in {**MODEL_FILES, **UNIGRAM_FILES}.items()}
    for label, path in subjects.items():
        ours = vellum_core.Tokenizer.from_file(path)
        entry = {}
        for unit_name, unit in LONG_UNITS.items():
            figures = {}
            for mib in (10, 20):
                text = unit * (mib * MIB // len(unit.encode()))
                figures[f"{mib} MiB"] = _median(measure_together({"ours": lambda: ours.encode(text).ids}, 1)["ours"])
            entry[unit_name] = figures
        rows["long"][label] = entry
    return rows


def lines(rows: dict) -> list[str]:
    out = []
    for label, entry in rows["unigram"].items():
        for corpus_name in ("english", "non-english"):
            f = entry[corpus_name]
            out.append(f"{label}, {corpus_name}: encode ids {f['peer'] / f['ours']:.1f}x HF "
                       f"(ours {f['ours'] * 1e3:.1f} ms, HF {f['peer'] * 1e3:.1f} ms; ids equal: {f['ids_equal']})")
    for label, entry in rows["model"].items():
        for corpus_name in ("english", "non-english"):
            f = entry[corpus_name]
            out.append(f"{label}, {corpus_name}: encode {f['peer'] / f['ours']:.1f}x sentencepiece "
                       f"(ours {f['ours'] * 1e3:.1f} ms, sentencepiece {f['peer'] * 1e3:.1f} ms; ids equal: {f['ids_equal']})")
        b = entry["batch"]
        out.append(f"{label}, 1,000 texts of 1-10 KB on {rows['cores']} cores: {b['peer'] / b['ours']:.1f}x sentencepiece")
    for label, entry in rows["long"].items():
        for unit_name, f in entry.items():
            out.append(f"{label}, {unit_name}: 10 MiB {f['10 MiB']:.3f} s, 20 MiB {f['20 MiB']:.3f} s "
                       f"(x{f['20 MiB'] / f['10 MiB']:.2f})")
    return out


def run(repeats: int, size: int) -> dict:
    return measure_all(repeats, size)
