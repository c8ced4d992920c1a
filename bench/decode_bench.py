"""Decoding rows: tiktoken's byte decoders against tiktoken's own, and a stream of ids
decoded one at a time against one decode of them all (and against HF's DecodeStream).

The ids are the first 100,000 of encode_ordinary on each corpus, the same for both
sides. A stream is timed as a server feeds it: one step call per id, in a Python loop,
then flush. The streams of one tokenizer share the texts they keep, so a new stream on
a tokenizer that has streamed before is the common case (the "stream" row); the first
stream of a freshly loaded tokenizer is timed too, each on a new load (not timed),
taking turns with one decode.
"""

from __future__ import annotations

import gc
import statistics
import time
from typing import Any, Callable

STREAM_IDS = 100_000


def stream_all(stream_of: Callable[[], Any], ids: list[int]) -> None:
    stream = stream_of()
    step = stream.step
    for token in ids:
        step(token)
    stream.flush()


def hf_stream_all(tokenizer, ids: list[int]) -> None:
    from tokenizers.decoders import DecodeStream

    stream = DecodeStream(skip_special_tokens=False)
    step = stream.step
    for token in ids:
        step(tokenizer, token)


def first_streams(fresh: Callable[[], Any], whole: Callable[[], Any], ids: list[int], rounds: int) -> dict:
    """Median seconds of the first stream of each fresh tokenizer and of a decode, in turns."""
    firsts, decodes = [], []
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            tokenizer = fresh()
            start = time.perf_counter()
            stream_all(tokenizer.decode_stream, ids)
            firsts.append(time.perf_counter() - start)
            del tokenizer
            whole()
            start = time.perf_counter()
            whole()
            decodes.append(time.perf_counter() - start)
    finally:
        gc.enable()
    return {"first_stream_s": statistics.median(firsts), "decode_s": statistics.median(decodes), "rounds": rounds}


def measure(ours, peer, hf, texts: dict[str, str], timed_together: Callable[[dict], dict], quick: bool,
            fresh: Callable[[], Any] | None = None) -> dict:
    rows: dict = {}
    count = STREAM_IDS // 16 if quick else STREAM_IDS
    for name, text in texts.items():
        ids = peer.encode_ordinary(text)[:count]
        entry: dict = {"ids": len(ids)}
        entry["bytes_equal"] = ours.decode_bytes(ids) == peer.decode_bytes(ids)
        entry["tokens_equal"] = ours.decode_tokens_bytes(ids) == peer.decode_tokens_bytes(ids)
        streamed = ours.decode_stream()
        pieces = [streamed.step(token) for token in ids] + [streamed.flush()]
        entry["stream_equal"] = "".join(p for p in pieces if p) == ours.decode(ids, errors="replace")
        entry["decode_bytes"] = timed_together({"ours": lambda: ours.decode_bytes(ids), "peer": lambda: peer.decode_bytes(ids)})
        entry["decode_tokens_bytes"] = timed_together(
            {"ours": lambda: ours.decode_tokens_bytes(ids), "peer": lambda: peer.decode_tokens_bytes(ids)}
        )
        calls = {
            "stream": lambda: stream_all(ours.decode_stream, ids),
            "decode": lambda: ours.decode(ids, errors="replace"),
        }
        if hf is not None:
            calls["hf_stream"] = lambda: hf_stream_all(hf, ids)
        entry["stream"] = timed_together(calls)
        if fresh is not None:
            entry["first_stream"] = first_streams(fresh, calls["decode"], ids, 3 if quick else 11)
        rows[name] = entry
    return rows
