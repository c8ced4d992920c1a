"""The pipeline section of the benchmark suite (`bench/run.py --only pipeline`):
vellum_core.Tokenizer against HuggingFace tokenizers' Tokenizer on the same real
tokenizer.json files.

Rows, per file, on 1 MiB of English prose and 1 MiB of non-English text, one thread:
`encode(text).ids` and `count(text)` against HF `encode(text).ids` (target 20x), and
`encode(text)` with every field of the Encoding read on both sides (target 10x). Then
`encode_batch` of 1,000 English texts of 1-10 KB on every core against HF's
`encode_batch` on its own pool of every core (target 10x).

It runs in a child process, since HF's pool must be sized before tokenizers is imported.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
FILES = {
    "Llama 3.1": "hf/llama-3.1.tokenizer.json",
    "Qwen 2.5": "hf/qwen2.5.tokenizer.json",
    "Llama 2": "hf/llama-2.tokenizer.json",
    "Mistral": "hf/mistral-v7-metaspace.tokenizer.json",
    "OLMo 2": "hf/olmo2-dolma2.tokenizer.json",
    "Falcon": "hf/falcon.tokenizer.json",
    "MiniLM": "hf/all-MiniLM-L6-v2.tokenizer.json",
}
FIELDS = ("ids", "tokens", "offsets", "type_ids", "attention_mask", "special_tokens_mask", "word_ids")


def read_all(encoding) -> list:
    # Returned, so that freeing the lists is not timed, as elsewhere in the suite.
    return [getattr(encoding, field) for field in FIELDS]


def measure_all(repeats: int, size: int) -> dict:
    import tokenizers

    import corpus
    import vellum_core
    from batch_bench import batch_of_english
    from subjects import VOCAB_DIR
    from timing import measure_together

    texts = {"english": corpus.english_prose().sized(size),
             "non-english": corpus.non_english(max(1, size // len(corpus.LANGUAGES))).sized(size)}
    batch = batch_of_english(1000)
    cores = os.cpu_count() or 1
    rows: dict = {"bytes": size, "cores": cores, "files": {}}
    for label, file_name in FILES.items():
        path = str(VOCAB_DIR / file_name)
        peer = tokenizers.Tokenizer.from_file(path)
        try:
            ours = vellum_core.Tokenizer.from_file(path)
        except ValueError as error:
            rows["files"][label] = {"file": file_name, "error": str(error)}
            continue
        entry: dict = {"file": file_name}
        for corpus_name, text in texts.items():
            figures = {"ids_equal": ours.encode(text).ids == peer.encode(text).ids}
            timed = measure_together({
                "ours_ids": lambda: ours.encode(text).ids,
                "ours_count": lambda: ours.count(text),
                "peer_ids": lambda: peer.encode(text).ids,
            }, repeats)
            timed.update(measure_together({
                "ours_all": lambda: read_all(ours.encode(text)),
                "peer_all": lambda: read_all(peer.encode(text)),
            }, repeats))
            figures.update({name: t.median_s for name, t in timed.items() if hasattr(t, "median_s")})
            entry[corpus_name] = figures
        timed = measure_together({
            "ours_batch": lambda: [e.ids for e in ours.encode_batch(batch)],
            "peer_batch": lambda: [e.ids for e in peer.encode_batch(batch)],
        }, repeats)
        entry["batch"] = {name: t.median_s for name, t in timed.items() if hasattr(t, "median_s")}
        rows["files"][label] = entry
    return rows


def lines(rows: dict) -> list[str]:
    """One line per file and corpus: the ratios, HF's time over ours."""
    out = []
    for label, entry in rows["files"].items():
        if "error" in entry:
            out.append(f"{label}: not measured ({entry['error'].splitlines()[0]})")
            continue
        for corpus_name in ("english", "non-english"):
            f = entry[corpus_name]
            out.append(
                f"{label}, {corpus_name}: ids {f['peer_ids'] / f['ours_ids']:.1f}x, count {f['peer_ids'] / f['ours_count']:.1f}x, "
                f"all fields {f['peer_all'] / f['ours_all']:.1f}x (HF ids {f['peer_ids'] * 1e3:.0f} ms; ids equal: {f['ids_equal']})"
            )
        b = entry["batch"]
        out.append(f"{label}, encode_batch 1,000 x 1-10 KB on {rows['cores']} cores: {b['peer_batch'] / b['ours_batch']:.1f}x")
    return out


def run(repeats: int, size: int) -> dict:
    env = dict(os.environ, RAYON_NUM_THREADS=str(os.cpu_count() or 1), TOKENIZERS_PARALLELISM="true")
    child = subprocess.run([sys.executable, os.path.abspath(__file__), str(repeats), str(size)],
                           capture_output=True, text=True, env=env)
    if child.returncode != 0:
        raise RuntimeError(child.stderr[-2000:])
    return json.loads(child.stdout)


if __name__ == "__main__":
    sys.path.insert(0, BENCH_DIR)
    started = time.perf_counter()
    figures_out = measure_all(int(sys.argv[1]), int(sys.argv[2]))
    figures_out["seconds"] = round(time.perf_counter() - started, 1)
    print(json.dumps(figures_out))
