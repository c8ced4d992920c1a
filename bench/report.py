"""Turns the figures of one run into the table rows, results.md and the plots.

Every ratio compares two figures of the same run. Speed ratios read "N× faster" (the
peer's time over ours); memory ratios are ours over the peer's (below 1 is less memory).
"""

from __future__ import annotations

import dataclasses
import math
import pathlib

from timing import human_size, human_time, median_of, repeat_policy

CORPUS_LABELS = {"english": "English prose", "code": "source code", "non-english": "non-English text"}
SUBJECT_LABELS = {
    "r50k_base": "r50k_base",
    "cl100k_base": "cl100k_base",
    "o200k_base": "o200k_base",
    "gpt2-json": "GPT-2 tokenizer.json",
    "gpt2-pairs-json": "GPT-2 tokenizer.json, merges as pairs",
    "wordpiece": "WordPiece vocab.txt",
    "bert-uncased": "BERT pipeline, uncased vocab.txt",
    "cl100k-regex": "cl100k_base, \\p{N} pattern on PCRE2",
    "cl100k-json-auto": "cl100k tokenizer.json, pattern=\"auto\"",
    "r50k_base-exact": "r50k_base, exact preset",
    "cl100k_base-exact": "cl100k_base, exact preset",
    "o200k_base-exact": "o200k_base, exact preset",
    "o200k_base-builtin": "get_encoding(\"o200k_base\"), first call of a process",
    "cl100k_base-builtin": "get_encoding(\"cl100k_base\"), first call of a process",
}
# "Well under 1 s", as the targets put it, is judged as at most half a second.
WELL_UNDER_ONE_SECOND = 0.5
DOUBLING_LIMIT = 2.2
# Linear growth allows a tenfold input to cost up to 10**1.1 ≈ 12.6 times as much.
LINEAR_EXPONENT_LIMIT = 1.1


@dataclasses.dataclass
class Target:
    text: str
    kind: str  # "speedup_at_least", "ratio_at_most", "seconds_at_most", "value_at_most"
    limit: float

    def judge(self, row: "Row") -> str:
        value = {
            "speedup_at_least": row.ratio,
            "ratio_at_most": row.ratio,
            "seconds_at_most": row.ours,
            "value_at_most": row.ours,
        }[self.kind]
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return "not measured"
        if self.kind == "speedup_at_least":
            return "met" if value >= self.limit else "not met"
        return "met" if value <= self.limit else "not met"


@dataclasses.dataclass
class Row:
    section: str
    what: str
    ours: float | None
    peer: float | None
    unit: str  # "s", "MB/s", "MiB", "tokens", "x"
    ratio: float | None
    ratio_kind: str  # "speed", "fraction", "plain", "none"
    target: Target | None = None
    status: str = ""
    note: str = ""

    def to_json(self) -> dict:
        data = dataclasses.asdict(self)
        data["target"] = self.target.text if self.target else None
        return data


# -- formatting -------------------------------------------------------------------------


def fmt_value(value: float | None, unit: str) -> str:
    if value is None:
        return "—"
    if unit == "s":
        return human_time(value)
    if unit == "MB/s":
        return f"{value:.3g} MB/s" if value < 1000 else f"{value:.0f} MB/s"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    if unit == "tokens":
        return f"{value:,.0f}"
    if unit == "x":
        return f"{value:.2f}×"
    if unit == "exponent":
        return f"{value:.2f}"
    return f"{value:.3g} {unit}"


def fmt_ratio(row: Row) -> str:
    if row.ratio is None:
        return "—"
    if row.ratio_kind == "speed":
        factor = row.ratio if row.ratio >= 1 else 1 / row.ratio
        digits = 2 if factor < 2 else (1 if factor < 100 else 0)
        return f"{factor:.{digits}f}× {'faster' if row.ratio >= 1 else 'slower'}"
    if row.ratio_kind == "fraction":
        return f"{row.ratio:.2f}× of peer"
    return f"{row.ratio:.3f}×"


def cpus_line(meta: dict) -> str:
    """"2 CPUs", or "2 of 8 CPUs" when the run was held to some of the machine's."""
    machine = meta.get("machine_cpus")
    return f"{meta['cpus']} of {machine} CPUs" if machine and machine != meta["cpus"] else f"{meta['cpus']} CPUs"


def mbps(entry: dict, key: str) -> float | None:
    seconds = median(entry.get(key))
    return entry["bytes"] / 1e6 / seconds if seconds else None


def median(timing: dict | None) -> float | None:
    return timing.get("median_s") if timing else None


def failures(entry: dict, *keys: str) -> str:
    """The errors of the named calls of an entry, for the note column."""
    return "; ".join(f"{key.split('_')[0]} fails: {entry[key]['error']}" for key in keys if "error" in entry.get(key, {}))


def speed_ratio(ours_time: float | None, peer_time: float | None) -> float | None:
    if not ours_time or not peer_time:
        return None
    return peer_time / ours_time


def paired_speed_ratio(ours: dict, peer: dict) -> float | None:
    """The median, over the turns the two calls took, of the peer's time over ours in
    that turn. The host's speed can drift by a third within one run (a neighbour comes
    and goes); a turn's two calls see the same speed, two medians taken apart may not.
    Without turns to pair (a call timed once), the ratio of the medians."""
    pairs = [peer_s / ours_s for ours_s, peer_s in zip(timed_turns(ours), timed_turns(peer)) if ours_s > 0]
    return median_of(pairs) if pairs else speed_ratio(median(ours), median(peer))


def timed_turns(timing: dict) -> list[float]:
    """A call's samples, one per turn; none when its warm-up was its only sample, which
    took no turn (timing.measure_together)."""
    samples = timing.get("samples_s", [])
    return [] if samples == [timing.get("warmup_s")] else samples


def throughput_line(key: str, corpus_name: str, entry: dict) -> str:
    parts = [f"{key} {corpus_name}:"]
    for label in ("encode", "count"):
        ours, peer = mbps(entry, f"ours_{label}"), mbps(entry, f"peer_{label}")
        parts.append(f"{label} ours {fmt_value(ours, 'MB/s')} peer {fmt_value(peer, 'MB/s')}")
    return "  ".join(parts)


def long_run_line(entry: dict) -> str:
    ours = median(entry.get("ours_full"))
    peer = median(entry.get("peer_full"))
    return f"{entry['subject']} {entry['class']} {human_size(entry['full_bytes'])}: ours {fmt_value(ours, 's')}, peer {fmt_value(peer, 's')}"


def net_mib(probe: dict | None) -> float | None:
    if not probe or "error" in probe:
        return None
    return (probe["child_maxrss_kib"] - probe["baseline_kib"]) / 1024


def total_mib(probe: dict | None) -> float | None:
    if not probe or "error" in probe:
        return None
    return probe["child_maxrss_kib"] / 1024


def memory_line(key: str, entry: dict) -> str:
    ours, peer = entry.get("ours"), entry.get("peer")
    return (
        f"{key}: ours {fmt_value(net_mib(ours), 'MiB')} over its baseline (total {fmt_value(total_mib(ours), 'MiB')}), "
        f"peer {fmt_value(net_mib(peer), 'MiB')} (total {fmt_value(total_mib(peer), 'MiB')})"
    )


def compressor_line(size: int, entry: dict) -> str:
    parts = [f"{human_size(size)}:"]
    for label in ("compress", "decompress"):
        parts.append(
            f"{label} ours {fmt_value(mbps(entry, 'ours_' + label), 'MB/s')} plain {fmt_value(mbps(entry, 'peer_' + label), 'MB/s')}"
        )
    return "  ".join(parts)


# -- rows ---------------------------------------------------------------------------------

LOAD_TARGETS = {
    "cl100k_base": Target("≥ 10× faster", "speedup_at_least", 10.0),
    "o200k_base-builtin": Target("≥ 10× faster", "speedup_at_least", 10.0),
    "gpt2-json": Target("no slower (≥ 1×)", "speedup_at_least", 1.0),
    "gpt2-pairs-json": Target("no slower (≥ 1×)", "speedup_at_least", 1.0),
    "wordpiece": Target("faster (> 1×)", "speedup_at_least", 1.0 + 1e-9),
}
THROUGHPUT_TARGETS = {
    ("r50k_base", "encode"): Target("≥ 5× faster", "speedup_at_least", 5.0),
    ("cl100k_base", "encode"): Target("≥ 5× faster", "speedup_at_least", 5.0),
    ("r50k_base", "count"): Target("≥ 8× faster", "speedup_at_least", 8.0),
    ("cl100k_base", "count"): Target("≥ 8× faster", "speedup_at_least", 8.0),
    ("gpt2-json", "encode"): Target("≥ 15× faster", "speedup_at_least", 15.0),
    ("wordpiece", "encode"): Target("≥ 15× faster", "speedup_at_least", 15.0),
    ("cl100k-regex", "encode"): Target("≥ 3× faster", "speedup_at_least", 3.0),
    ("cl100k-json-auto", "encode"): Target("≥ 20× faster", "speedup_at_least", 20.0),
    ("r50k_base-exact", "encode"): Target("≥ 8× faster", "speedup_at_least", 8.0),
    ("cl100k_base-exact", "encode"): Target("≥ 8× faster", "speedup_at_least", 8.0),
    ("cl100k_base-exact", "count"): Target("≥ 10× faster", "speedup_at_least", 10.0),
    ("o200k_base-exact", "encode"): Target("≥ 8× faster", "speedup_at_least", 8.0),
}
# Targets on the other corpora, by (subject, call, corpus).
CORPUS_THROUGHPUT_TARGETS = {
    (key, "encode", corpus_name): Target("≥ 5× faster", "speedup_at_least", 5.0)
    for key in ("cl100k_base-exact", "o200k_base-exact")
    for corpus_name in ("code", "non-english")
}
MEMORY_TARGETS = {
    "cl100k_base": Target("≤ half of peer", "ratio_at_most", 0.5),
    "gpt2-json": Target("≤ peer", "ratio_at_most", 1.0),
    "gpt2-pairs-json": Target("≤ peer", "ratio_at_most", 1.0),
}
ONE_LETTER_TARGET_SUBJECTS = ("r50k_base", "cl100k_base")


def _load_rows(results: dict) -> list[Row]:
    rows = []
    for key, entry in results.get("load", {}).items():
        ours, peer = median(entry.get("ours")), median(entry.get("peer_timing"))
        note = results.get("unavailable", {}).get(key, "") if ours is None else ""
        note = failures(entry, "ours", "peer_timing") or note
        rows.append(
            Row("load", f"load {SUBJECT_LABELS[key]} ({entry['peer']})", ours, peer, "s", speed_ratio(ours, peer), "speed", LOAD_TARGETS.get(key), note=note)
        )
    return rows


def _throughput_rows(results: dict) -> list[Row]:
    rows = []
    for key, corpora in results.get("throughput", {}).items():
        for label in ("encode", "count"):
            for corpus_name, entry in corpora.items():
                ours, peer = mbps(entry, f"ours_{label}"), mbps(entry, f"peer_{label}")
                ratio = ours / peer if ours and peer else None
                target = THROUGHPUT_TARGETS.get((key, label)) if corpus_name == "english" else None
                target = CORPUS_THROUGHPUT_TARGETS.get((key, label, corpus_name), target)
                note = results.get("unavailable", {}).get(key, "") if ours is None else ""
                note = failures(entry, f"ours_{label}", f"peer_{label}") or note
                peer_call = "len(peer encode)" if label == "count" else "peer encode"
                rows.append(
                    Row("throughput", f"{label} {SUBJECT_LABELS[key]}, {CORPUS_LABELS[corpus_name]} (vs {peer_call})", ours, peer, "MB/s", ratio, "speed", target, note=note)
                )
        for corpus_name, entry in corpora.items():
            if "ours_encode_first" not in entry:
                continue
            ours, peer = mbps(entry, "ours_encode_first"), mbps(entry, "peer_encode")
            rows.append(
                Row("throughput", f"encode {SUBJECT_LABELS[key]}, {CORPUS_LABELS[corpus_name]}, first call after loading, "
                    "word caches empty (vs peer encode)", ours, peer, "MB/s", ours / peer if ours and peer else None, "speed")
            )
    return rows


def _token_rows(results: dict) -> list[Row]:
    rows = []
    for key, corpora in results.get("throughput", {}).items():
        for corpus_name, entry in corpora.items():
            ours, peer = entry.get("ours_tokens"), entry.get("peer_tokens")
            ratio = ours / peer if ours is not None and peer else None
            note = ""
            if "ids_equal" in entry:
                note = "same ids" if entry["ids_equal"] else "ids differ"
                if not entry.get("ours_count_matches_encode", True):
                    note += "; count ≠ len(encode)"
            rows.append(Row("tokens", f"tokens {SUBJECT_LABELS[key]}, {CORPUS_LABELS[corpus_name]}", ours, peer, "tokens", ratio, "plain", note=note))
    return rows


def _last_common(series: dict) -> tuple[int | None, float | None, float | None]:
    ours, peer = series.get("ours"), series.get("peer")
    if not ours or not peer:
        only = ours or peer
        if not only or not only["sizes"]:
            return None, None, None
        size = only["sizes"][-1]
        value = only["median_s"][-1]
        return size, (value if ours else None), (value if peer else None)
    common = sorted(set(ours["sizes"]) & set(peer["sizes"]))
    if not common:
        return None, None, None
    size = common[-1]
    return size, ours["median_s"][ours["sizes"].index(size)], peer["median_s"][peer["sizes"].index(size)]


def _series_note(series: dict) -> str:
    notes = []
    for side in ("ours", "peer"):
        entry = series.get(side)
        if entry and entry.get("stopped"):
            notes.append(f"{side} {entry['stopped']}")
    return "; ".join(notes)


def _scaling_rows(results: dict) -> list[Row]:
    rows = []
    for key, series in results.get("scaling_text", {}).items():
        size, ours, peer = _last_common(series)
        if size is None:
            continue
        rows.append(
            Row("scaling", f"encode {human_size(size)} English prose, {SUBJECT_LABELS[key]}", ours, peer, "s", speed_ratio(ours, peer), "speed", note=_series_note(series))
        )
    run_labels = {"letters": "'a'×n", "spaces": "' '×n", "digits": "'7'×n", "word": "one word without spaces"}
    for run_class, by_subject in results.get("scaling_runs", {}).items():
        for key, series in by_subject.items():
            size, ours, peer = _last_common(series)
            if size is None:
                continue
            target = None
            if run_class == "letters" and key in ONE_LETTER_TARGET_SUBJECTS and size == 1 << 20:
                target = Target("well under 1 s (≤ 0.5 s)", "seconds_at_most", WELL_UNDER_ONE_SECOND)
            rows.append(
                Row("scaling", f"encode {human_size(size)} of {run_labels[run_class]}, {SUBJECT_LABELS[key]}", ours, peer, "s", speed_ratio(ours, peer), "speed", target, note=_series_note(series))
            )
    return rows


def _long_run_rows(results: dict) -> list[Row]:
    rows = []
    labels = {
        "letters": "one letter",
        "spaces": "spaces",
        "CJK": "one CJK character",
        "digits": "digits",
        "CR LF": "alternating CR and LF",
        "'s": "'s repeated",
        "word": "one word without spaces",
    }
    for entry in results.get("long_runs", []):
        key, run_class = entry["subject"], entry["class"]
        ours_full, ours_half = median(entry.get("ours_full")), median(entry.get("ours_half"))
        peer_full = median(entry.get("peer_full"))
        note = entry.get("peer_skipped", "")
        if note:
            note = f"peer {note}" if note.startswith("fails") else f"peer not run: {note}"
        unavailable = results.get("unavailable", {}).get(key)
        if ours_full is None and unavailable:
            note = unavailable
        full, half = human_size(entry["full_bytes"]), human_size(entry["half_bytes"])
        rows.append(
            Row(
                "long runs",
                f"encode {full} of {labels[run_class]}, {SUBJECT_LABELS[key]}",
                ours_full,
                peer_full,
                "s",
                speed_ratio(ours_full, peer_full),
                "speed",
                Target("well under 1 s (≤ 0.5 s)", "seconds_at_most", WELL_UNDER_ONE_SECOND),
                note=note,
            )
        )
        doubling = ours_full / ours_half if ours_full and ours_half else None
        target = Target(f"≤ {DOUBLING_LIMIT}×", "value_at_most", DOUBLING_LIMIT) if key != "wordpiece" else None
        rows.append(
            Row("long runs", f"cost of doubling {half} → {full} of {labels[run_class]}, {SUBJECT_LABELS[key]}", doubling, None, "x", None, "none", target)
        )
    return rows


BERT_TARGETS = {
    "english": Target("≥ 10× faster", "speedup_at_least", 10.0),
    "non-english": Target("≥ 5× faster", "speedup_at_least", 5.0),
}


def _bert_rows(results: dict) -> list[Row]:
    bert = results.get("bert")
    if not bert:
        return []
    rows = []
    for name, entry in bert["throughput"].items():
        ours, peer = mbps(entry, "ours_encode"), mbps(entry, "peer_encode")
        note = failures(entry, "ours_encode", "peer_encode") or ("" if entry.get("ids_equal") else "ids differ")
        rows.append(
            Row("bert", f"encode {name}, lowercase=True ({bert['peer']})", ours, peer, "MB/s", speed_ratio(median(entry.get("ours_encode")), median(entry.get("peer_encode"))), "speed", BERT_TARGETS.get(name), note=note)
        )
    for name, entry in bert["long"].items():
        rows.append(
            Row("bert", f"encode {human_size(entry['bytes'])} of {name}, lowercase=True", median(entry.get("ours")), None, "s", None, "none", Target("≤ 0.5 s", "seconds_at_most", WELL_UNDER_ONE_SECOND), note=entry.get("error", ""))
        )
    return rows


def _memory_rows(results: dict) -> list[Row]:
    rows = []
    for key, entry in results.get("memory", {}).items():
        ours, peer = net_mib(entry.get("ours")), net_mib(entry.get("peer"))
        ratio = ours / peer if ours is not None and peer else None
        notes = []
        for side in ("ours", "peer"):
            probe = entry.get(side)
            if probe and "error" in probe:
                notes.append(f"{side}: {probe['error']}")
            elif probe:
                notes.append(f"{side} total {total_mib(probe):.0f} MiB, baseline {probe['baseline_kib'] / 1024:.0f} MiB")
        if "ours" not in entry:
            notes.insert(0, results.get("unavailable", {}).get(key, "ours not measured"))
        rows.append(
            Row("memory", f"peak RSS growth on loading {SUBJECT_LABELS[key]}", ours, peer, "MiB", ratio, "fraction", MEMORY_TARGETS.get(key), note="; ".join(notes))
        )
    return rows


def _compressor_rows(results: dict) -> list[Row]:
    compressor = results.get("compressor")
    if not compressor:
        return []
    rows = []
    sizes = compressor["sizes"]
    for label in ("compress", "decompress"):
        for size, entry in sizes.items():
            ours, peer = mbps(entry, f"ours_{label}"), mbps(entry, f"peer_{label}")
            note = ""
            if f"{label}_equal" in entry and not entry[f"{label}_equal"]:
                note = (
                    "output differs by design: the native class never expands text it has just inserted"
                    if label == "decompress"
                    else "output differs from the plain-Python rules"
                )
            note = failures(entry, f"ours_{label}", f"peer_{label}") or note
            rows.append(
                Row("compressor", f"{label} {human_size(int(size))} English prose{'' if size == next(iter(sizes)) else ' (the first size repeated)'} (vs plain Python)", ours, peer, "MB/s", ours / peer if ours and peer else None, "speed", Target("≥ 3× faster", "speedup_at_least", 3.0), note=note)
            )
        if len(sizes) >= 2:
            (small, small_entry), (large, large_entry) = list(sizes.items())[0], list(sizes.items())[-1]
            factor = math.log(int(large) / int(small))

            def exponent(entry_small, entry_large, side):
                t_small, t_large = median(entry_small.get(f"{side}_{label}")), median(entry_large.get(f"{side}_{label}"))
                return math.log(t_large / t_small) / factor if t_small and t_large else None

            rows.append(
                Row(
                    "compressor",
                    f"{label} growth exponent {human_size(int(small))} → {human_size(int(large))} (1 = linear)",
                    exponent(small_entry, large_entry, "ours"),
                    exponent(small_entry, large_entry, "peer"),
                    "exponent",
                    None,
                    "none",
                    Target(f"linear (≤ {LINEAR_EXPONENT_LIMIT})", "value_at_most", LINEAR_EXPONENT_LIMIT),
                )
            )
    return rows


def special_line(entry: dict) -> str:
    with_all, without = mbps(entry, "ours_all"), mbps(entry, "ours_default")
    return f"allowed_special=\"all\" {fmt_value(with_all, 'MB/s')}, without {fmt_value(without, 'MB/s')}"


def _special_rows(results: dict) -> list[Row]:
    entry = results.get("special")
    if not entry or "bytes" not in entry:
        return []
    # The ratio is the throughput kept: the time without over the time with the search.
    kept = speed_ratio(median(entry.get("ours_all")), median(entry.get("ours_default")))
    note = failures(entry, "ours_all", "ours_default") or ("" if entry.get("ids_equal") else "ids differ")
    return [
        Row(
            "special",
            f"encode {CORPUS_LABELS[entry['corpus']]}, {SUBJECT_LABELS[entry['subject']]}, allowed_special=\"all\" (text without special tokens)",
            mbps(entry, "ours_all"),
            mbps(entry, "ours_default"),
            "MB/s",
            kept,
            "plain",
            Target("≥ 0.90× of the throughput without", "speedup_at_least", 0.9),
            note=note,
        )
    ]


def batch_rows(results: dict) -> list[Row]:
    batch = results.get("batch")
    if not batch:
        return []
    size = batch["bytes"]
    rate = lambda timing: size / 1e6 / timing["median_s"]  # noqa: E731
    label = f"{batch['texts']} English texts of 1-10 KB"
    threads, tik, hf = batch["threads"], batch["tiktoken"], batch["hf"]
    rows = [
        Row("batch", f"encode_batch, 2 threads against 1 (cl100k_base, {label})", rate(threads["ours_2"]), rate(threads["ours_1"]), "MB/s",
            paired_speed_ratio(threads["ours_2"], threads["ours_1"]), "speed", Target("≥ 1.8×", "speedup_at_least", 1.8),
            note="peer column: 1 thread"),
        Row("batch", f"encode_batch, 2 threads (cl100k_base exact; tiktoken {batch['tiktoken_version']} encode_ordinary_batch, 2 threads)", rate(tik["ours_2"]), rate(tik["peer_2"]), "MB/s",
            paired_speed_ratio(tik["ours_2"], tik["peer_2"]), "speed", Target("≥ 8×", "speedup_at_least", 8),
            note="" if batch["ids_equal_tiktoken"] else "ids differ"),
        Row("batch", f"encode_batch, 2 threads (cl100k-tokenizer.json, pattern=\"auto\"; HF {batch['tokenizers_version']} encode_batch, RAYON_NUM_THREADS=2)", rate(hf["ours_2"]), rate(hf["peer_2"]), "MB/s",
            paired_speed_ratio(hf["ours_2"], hf["peer_2"]), "speed", Target("≥ 20×", "speedup_at_least", 20),
            note="" if batch["ids_equal_hf"] else "ids differ"),
    ]
    if "procs_2" in threads:
        # No target: what the host itself gives two busy cores in the same turns, beside
        # the row it explains.
        rows.insert(1, Row("batch", "the same batch in 2 processes of 1 thread, each encoding half, against 1 thread (this host's own figure for 2 cores)",
                           rate(threads["procs_2"]), rate(threads["ours_1"]), "MB/s",
                           paired_speed_ratio(threads["procs_2"], threads["ours_1"]), "speed", None, note="peer column: 1 thread"))
    py = batch["python_threads"]
    py_size = batch["python_threads_bytes"] / 1e6
    rows.append(Row("batch", "8 Python threads calling encode on 64 KiB texts, against 1 thread (cl100k_base)", py_size / py["ours_8"]["median_s"], py_size / py["ours_1"]["median_s"], "MB/s",
                    paired_speed_ratio(py["ours_8"], py["ours_1"]), "speed", Target("≥ 1.7×", "speedup_at_least", 1.7), note="peer column: 1 thread"))
    rows += _short_text_rows(batch)
    short = batch["short_call"]
    new, old = min(short["new_s"]), (min(short["old_s"]) if short["old_s"] else None)
    against = f"the build of {short['old_commit']}" if short.get("old_commit") else "an earlier build"
    rows.append(Row("batch", f"encode of a {short['bytes']}-byte text, this build against {against}", new, old, "s",
                    (new / old) if old else None, "fraction", Target("≤ 1.05 (no slower)", "ratio_at_most", 1.05),
                    note="" if old else "no earlier build to compare with (bench/build_baseline.sh)"))
    return rows


def decode_rows(results: dict) -> list[Row]:
    decode = results.get("decode")
    if not decode or "corpora" not in decode:
        return []
    rows = []
    label = SUBJECT_LABELS[decode["subject"]]
    for corpus_name, entry in decode["corpora"].items():
        ids = f"{entry['ids']:,} ids of {CORPUS_LABELS[corpus_name]}, {label}"
        for call, equal in (("decode_bytes", "bytes_equal"), ("decode_tokens_bytes", "tokens_equal")):
            timing = entry[call]
            ours, peer = median(timing.get("ours")), median(timing.get("peer"))
            rows.append(Row("decode", f"{call} of {ids} (vs tiktoken {call})", ours, peer, "s", speed_ratio(ours, peer), "speed",
                            Target("≥ 5× faster", "speedup_at_least", 5.0),
                            note=failures(timing, "ours", "peer") or ("" if entry[equal] else "results differ")))
        timing = entry["stream"]
        stream, whole = median(timing.get("stream")), median(timing.get("decode"))
        rows.append(Row("decode", f"decode_stream, one step per id, of {ids} (vs one decode(ids, errors=\"replace\"))", stream, whole, "s",
                        stream / whole if stream and whole else None, "fraction", Target("≤ 3× one decode", "ratio_at_most", 3.0),
                        note=failures(timing, "stream", "decode") or ("" if entry["stream_equal"] else "text differs")))
        first = entry.get("first_stream")
        if first:
            rows.append(Row("decode", f"the first decode_stream of a freshly loaded tokenizer, {ids} (vs one decode)",
                            first["first_stream_s"], first["decode_s"], "s", first["first_stream_s"] / first["decode_s"],
                            "fraction", None))
        hf = median(timing.get("hf_stream"))
        if hf:
            rows.append(Row("decode", f"decode_stream of {ids} (vs HF DecodeStream.step on cl100k-tokenizer.json)", stream, hf, "s",
                            speed_ratio(stream, hf), "speed", None))
    return rows


def _short_text_rows(batch: dict) -> list[Row]:
    """Batches of short texts on 1 to all cores, one thread against the earlier build,
    and the spread of short single calls."""
    entry = batch.get("short_texts")
    if not entry:
        return []
    rows = []
    size = entry["bytes"] / 1e6
    cores = entry["cores"]
    label = f"{entry['texts']:,} texts of 30-80 bytes, cl100k_base exact"
    figures = entry["figures"]
    counts = sorted(int(name.split("_")[1]) for name in figures if name.startswith("count_"))
    for call in ("count", "encode"):
        one = figures[f"{call}_1"]
        for n in counts[1:]:
            timing = figures[f"{call}_{n}"]
            if n == cores:
                target = Target(f"≥ {0.5 * cores:g}× (0.5 × {cores} cores)", "speedup_at_least", 0.5 * cores)
            else:
                target = Target("≥ 1.0× (never slower)", "speedup_at_least", 1.0)
            rows.append(Row("batch", f"{call}_batch, {n} threads against 1 ({label})", size / timing["median_s"],
                            size / one["median_s"], "MB/s", paired_speed_ratio(timing, one), "speed", target,
                            note="peer column: 1 thread"))
    load = entry.get("load_average")
    load_note = f"load average {load[0][0]:.1f} before, {load[1][0]:.1f} after" if load else None
    for n in counts[1:]:
        procs = figures.get(f"procs_{n}")
        if not procs:
            continue
        # The host's own figure: the same work on n one-thread processes at the same moments.
        rows.append(Row("batch", f"{n} one-thread processes, each a share of the count_batch work, against 1 thread ({label})",
                        size / procs["median_s"], size / figures["count_1"]["median_s"], "MB/s",
                        paired_speed_ratio(procs, figures["count_1"]), "speed", None,
                        note="peer column: 1 thread; what this host gives that many busy cores" + (f"; {load_note}" if load_note else "")))
        target = Target("≥ 0.9×", "speedup_at_least", 0.9) if n == cores else None
        rows.append(Row("batch", f"count_batch, {n} threads, against {n} one-thread processes ({label})",
                        size / figures[f"count_{n}"]["median_s"], size / procs["median_s"], "MB/s",
                        paired_speed_ratio(figures[f"count_{n}"], procs), "speed", target,
                        note=f"peer column: {n} processes"))
    top = counts[-1]
    rows.append(Row("batch", f"encode_batch against count_batch, {top} threads ({label})",
                    size / figures[f"encode_{top}"]["median_s"], size / figures[f"count_{top}"]["median_s"], "MB/s",
                    paired_speed_ratio(figures[f"encode_{top}"], figures[f"count_{top}"]), "speed",
                    Target("≥ 0.8×", "speedup_at_least", 0.8) if top == cores else None, note="peer column: count_batch"))
    old = entry.get("old")
    for call in ("count", "encode"):
        one = figures[f"{call}_1"]
        if not old:
            rows.append(Row("batch", f"{call}_batch, 1 thread, this build against an earlier one ({label})", size / one["median_s"],
                            None, "MB/s", None, "fraction", Target("≤ 1.05 (no slower)", "ratio_at_most", 1.05),
                            note="no earlier build to compare with (bench/build_baseline.sh)"))
            continue
        ratios = sorted(turn["new"][call] / turn["old"][call] for turn in old["turns"])
        new_s = sorted(turn["new"][call] for turn in old["turns"])[len(old["turns"]) // 2]
        old_s = sorted(turn["old"][call] for turn in old["turns"])[len(old["turns"]) // 2]
        rows.append(Row("batch", f"{call}_batch, 1 thread, this build against the build of {old['commit']} ({label}; time)",
                        new_s, old_s, "s", ratios[len(ratios) // 2], "fraction", Target("≤ 1.05 (no slower)", "ratio_at_most", 1.05),
                        note="median of the turns' own ratios, each turn a fresh process of each build"))
    latency = batch.get("short_latency")
    if latency:
        rows.append(Row("batch", f"{latency['calls']:,} single encode calls of those texts: 99th percentile against the median",
                        latency["p99_s"], latency["median_s"], "s", latency["p99_s"] / latency["median_s"], "plain",
                        Target("≤ 5×", "ratio_at_most", 5), note=f"slowest {human_time(latency['max_s'])}"))
    return rows


def build_rows(results: dict) -> list[dict]:
    rows = (
        _load_rows(results)
        + _throughput_rows(results)
        + _token_rows(results)
        + _scaling_rows(results)
        + _long_run_rows(results)
        + _memory_rows(results)
        + _compressor_rows(results)
        + _bert_rows(results)
        + _special_rows(results)
        + batch_rows(results)
        + decode_rows(results)
    )
    quick = results["meta"]["quick"]
    for row in rows:
        if row.target:
            row.status = "not judged (quick run)" if quick else row.target.judge(row)
    return [row.to_json() | {"ours_text": fmt_value(row.ours, row.unit), "peer_text": fmt_value(row.peer, row.unit), "ratio_text": fmt_ratio(row)} for row in rows]


# -- markdown -----------------------------------------------------------------------------

SECTION_TITLES = {
    "load": "Load time",
    "throughput": "Throughput",
    "tokens": "Token counts (same texts as the throughput rows)",
    "scaling": "Scaling (largest size both sides reached)",
    "long runs": "Long runs of one class",
    "memory": "Peak memory after loading (fresh process each; growth over the interpreter with the library imported)",
    "compressor": "Compressor",
    "bert": "BERT pipeline (WordPieceTokenizer with lowercase=True, no [CLS]/[SEP])",
    "special": "Special tokens: the cost of allowed_special=\"all\" on text that holds none",
    "batch": "Batches and threads ({cpus}; ratios: the median of the calls' turns, each turn's two calls paired)",
    "decode": "Decoding: tiktoken's byte decoders, and a stream of ids decoded one at a time",
}
SECTION_PEERS = {
    "load": "peer",
    "throughput": "peer",
    "tokens": "peer",
    "scaling": "peer",
    "long runs": "peer",
    "memory": "peer",
    "compressor": "plain Python",
    "bert": "peer",
    "special": "without allowed_special",
    "batch": "peer or 1 thread",
    "decode": "peer or one decode",
}


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def _target_cell(row: dict) -> str:
    if not row["target"]:
        return ""
    return f"{row['target']}: **{row['status']}**" if row["status"] in ("met", "not met") else f"{row['target']}: {row['status']}"


def markdown(results: dict, rows: list[dict]) -> str:
    meta = results["meta"]
    lines = ["# vellum_core benchmark results", ""]
    if meta["quick"]:
        lines += ["**Quick run: inputs cut 16-fold, targets not judged. Not for publication.**", ""]
    git = meta["git"]
    lines += [
        f"- Run: {meta['date']}, {meta['total_seconds']:.0f} s, command `.venv/bin/python bench/run.py{' --quick' if meta['quick'] else ''}`",
        f"- Machine: {meta['cpu']}, {cpus_line(meta)}, {meta['platform']}; load average {meta['load_average_start'][0]:.2f} at the start, {meta['load_average_end'][0]:.2f} at the end",
        f"- vellum_core: `{meta['vellum_core']}` (sha256 {meta['vellum_core_sha256']}), repository commit {git['commit'] or 'unknown'}{' with uncommitted changes in src/' if git['src_changes'] else ''}",
        f"- Peers: tiktoken {meta['tiktoken']}, tokenizers {meta['tokenizers']}, Python {meta['python']}; one thread everywhere ({', '.join(f'{k}={v}' for k, v in meta['threads'].items())})",
        f"- Timing: {repeat_policy(meta['repeats'])}, the compared calls taking turns; MB = 10⁶ bytes of UTF-8 input",
        "",
    ]
    judged = [row for row in rows if row["status"] in ("met", "not met")]
    if judged:
        missed = [row for row in judged if row["status"] == "not met"]
        lines += [f"## Targets: {len(judged) - len(missed)} of {len(judged)} met", ""]
        if missed:
            lines += ["Not met:", ""]
            lines += [f"- {row['what']}: ours {row['ours_text']}, peer {row['peer_text']}, {row['ratio_text']} (target {row['target']})" for row in missed]
            lines.append("")
    unmeasured = [row for row in rows if row["target"] and row["status"] == "not measured"]
    if unmeasured:
        lines += ["Not measured yet: " + "; ".join(f"{row['what']} ({row['note'] or 'no figure'})" for row in unmeasured), ""]

    for section, title in SECTION_TITLES.items():
        section_rows = [row for row in rows if row["section"] == section]
        if not section_rows:
            continue
        lines += [f"## {title.format(cpus=cpus_line(meta))}", "", f"| what | ours | {SECTION_PEERS[section]} | ratio | target | note |", "|---|---:|---:|---:|---|---|"]
        for row in section_rows:
            cells = [row["what"], row["ours_text"], row["peer_text"], row["ratio_text"], _target_cell(row), row["note"]]
            lines.append("| " + " | ".join(_cell(cell) for cell in cells) + " |")
        lines.append("")
        if section == "scaling":
            lines += ["![Time against size on English prose](scaling_text.png)", "", "![Time against size on runs of one class](scaling_runs.png)", ""]
        if section == "throughput":
            lines += ["![Encode throughput](throughput.png)", ""]

    lines += ["## Corpus", ""]
    for name, source in results["corpora"].items():
        lines.append(
            f"- **{CORPUS_LABELS[name]}**: {source['origin']}. Base text {source['base_bytes']:,} bytes from {source['file_count']} files "
            f"(sha256 {source['base_sha256'][:16]}); each size is the base repeated as needed and cut at a character boundary. "
            "The file list is in results.json."
        )
    lines += [
        "- **Runs of one class**: 'a', ' ' or '7' repeated; for WordPiece one word: the English prose lower-cased, with everything but ASCII letters and digits removed (the uncased vocabulary has a \"##\" piece for each of them, so the whole word is cut).",
        "",
        "## Notes",
        "",
        "- The peers: tiktoken `Encoding` built from the local rank file (`load_tiktoken_bpe` + `Encoding(..., special_tokens={})`) and called with "
        "`encode_ordinary`; r50k_base uses the GPT-2 pattern, cl100k_base and o200k_base the patterns of tiktoken's own registry. "
        "HuggingFace `Tokenizer.from_file` for the tokenizer.json files; for vocab.txt a `WordPiece` model (unk \"[UNK]\", no length limit) "
        "with a `WhitespaceSplit` pre-tokenizer and no normaliser. Peer encode is `encode(text, add_special_tokens=False).ids`, peer count its `len()`.",
        "- Rows marked exact preset, pattern=\"auto\" or a pattern use that vocabulary's own split rules, and the token counts table shows they give the "
        "peer's ids. The other rows use the default, without pattern=: there "
        "vellum_core pre-tokenises with ASCII character classes for every vocabulary, the GPT-2 rules. Its ids match tiktoken's on r50k_base text that is "
        "ASCII, but differ on cl100k_base and o200k_base, whose own patterns differ; the token counts table shows by how much. Where r50k_base, GPT-2 and WordPiece ids differ, it is "
        "non-ASCII text: vellum_core's classes treat letters such as ö as other bytes, and it splits WordPiece words at ASCII whitespace only, "
        "where HF's `WhitespaceSplit` also splits at U+00A0 and other Unicode spaces.",
        "- Throughput rows time calls on a text that the warm-up call has already encoded, as a corpus repeats its words: vellum_core's word caches, "
        "which outlive a call, then hold most of its pre-tokens (tiktoken keeps no such cache, HF keeps one of its own). The rows \"first call after "
        "loading\" time a tokenizer just loaded instead, whose caches are empty.",
        "- Memory rows: ru_maxrss of a child process that imports one library and loads one vocabulary, minus the same child's peak before the load; "
        "the totals are in the notes.",
        "- Series are stopped after the first point that passes the time limit, or before a point predicted (from the growth so far) to take over "
        f"{results['config']['ceiling_s']:.0f} s; the limit is {results['config']['limit_s']:.0f} s.",
        "",
    ]
    return "\n".join(lines)


# -- plots --------------------------------------------------------------------------------


def _plot_series(axes, series: dict, label: str, colour) -> None:
    for side, style, marker in (("ours", "-", "o"), ("peer", "--", "x")):
        entry = series.get(side)
        if not entry or not entry["sizes"]:
            continue
        axes.plot(entry["sizes"], entry["median_s"], style, marker=marker, color=colour, label=f"{label} {'vellum_core' if side == 'ours' else 'peer'}")
        if entry.get("stopped"):
            axes.annotate("fails" if entry["stopped"].startswith("fails") else "stopped", (entry["sizes"][-1], entry["median_s"][-1]), textcoords="offset points", xytext=(4, 4), fontsize=7, color=colour)


def _size_axis(axes) -> None:
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xlabel("input size (bytes)")
    axes.set_ylabel("time (s)")
    axes.grid(True, which="both", alpha=0.3)


def plots(results: dict, out_dir: pathlib.Path) -> list[pathlib.Path]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plots", flush=True)
        return []
    written = []
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]

    if results.get("scaling_text"):
        figure, axes = plt.subplots(figsize=(8, 5.5))
        for index, (key, series) in enumerate(results["scaling_text"].items()):
            _plot_series(axes, series, SUBJECT_LABELS[key], colours[index % len(colours)])
        _size_axis(axes)
        axes.set_title("encode time against size, English prose (solid: vellum_core, dashed: peer)")
        axes.legend(fontsize=7)
        figure.tight_layout()
        written.append(out_dir / "scaling_text.png")
        figure.savefig(written[-1], dpi=110)
        plt.close(figure)

    if results.get("scaling_runs"):
        run_classes = list(results["scaling_runs"])
        figure, grid = plt.subplots(2, 2, figsize=(11, 8))
        titles = {"letters": "'a' × n", "spaces": "' ' × n", "digits": "'7' × n", "word": "one word without spaces (WordPiece)"}
        subject_colours = {key: colours[index % len(colours)] for index, key in enumerate(SUBJECT_LABELS)}
        for axes, run_class in zip(grid.flat, run_classes):
            for key, series in results["scaling_runs"][run_class].items():
                _plot_series(axes, series, SUBJECT_LABELS[key], subject_colours[key])
            _size_axis(axes)
            axes.set_title(titles.get(run_class, run_class))
            axes.legend(fontsize=6)
        figure.suptitle("encode time against size on runs of one class (solid: vellum_core, dashed: peer)")
        figure.tight_layout()
        written.append(out_dir / "scaling_runs.png")
        figure.savefig(written[-1], dpi=110)
        plt.close(figure)

    if results.get("throughput"):
        figure, grid = plt.subplots(1, 3, figsize=(13, 4.5), sharey=True)
        keys = list(results["throughput"])
        for axes, corpus_name in zip(grid, CORPUS_LABELS):
            ours = [mbps(results["throughput"][key][corpus_name], "ours_encode") or 0 for key in keys]
            peer = [mbps(results["throughput"][key][corpus_name], "peer_encode") or 0 for key in keys]
            positions = range(len(keys))
            axes.bar([p - 0.2 for p in positions], ours, width=0.4, label="vellum_core")
            axes.bar([p + 0.2 for p in positions], peer, width=0.4, label="peer")
            axes.set_xticks(list(positions), [SUBJECT_LABELS[key].replace(" ", "\n", 1) for key in keys], fontsize=7)
            axes.set_yscale("log")
            axes.set_title(f"encode, {CORPUS_LABELS[corpus_name]}")
            axes.grid(True, axis="y", which="both", alpha=0.3)
        grid[0].set_ylabel("MB/s")
        handles, labels = grid[0].get_legend_handles_labels()
        figure.legend(handles, labels, loc="upper center", ncol=2)
        figure.tight_layout(rect=(0, 0, 1, 0.93))
        written.append(out_dir / "throughput.png")
        figure.savefig(written[-1], dpi=110)
        plt.close(figure)
    if results.get("batch"):
        batch = results["batch"]
        figure, axes = plt.subplots(figsize=(7, 4.5))
        native = {int(name.split("_")[1]): t for name, t in batch["threads"].items() if name.startswith("ours_")}
        axes.plot(list(native), [batch["bytes"] / 1e6 / t["median_s"] for t in native.values()], "o-", label="encode_batch(num_threads=n)")
        python = [int(name.split("_")[1]) for name in batch["python_threads"]]
        axes.plot(python, [batch["python_threads_bytes"] / 1e6 / t["median_s"] for t in batch["python_threads"].values()], "s--",
                  label="n Python threads calling encode (64 KiB texts)")
        axes.set_xlabel("threads")
        axes.set_ylabel("MB/s")
        axes.set_xscale("log", base=2)
        axes.set_title("cl100k_base encode throughput against thread count")
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize=8)
        figure.tight_layout()
        written.append(out_dir / "batch_threads.png")
        figure.savefig(written[-1], dpi=110)
        plt.close(figure)
    return written
