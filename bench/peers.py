"""The exact BPE tokenizers a user can install instead of vellum_core, for the rank files
cl100k_base and o200k_base: tiktoken, HuggingFace tokenizers (reading the
tokenizer.json made from the same ranks), gigatoken, quicktok and fastokens.

Each peer is called the way a user who wants plain ids would call it, in up to three
output kinds, so that like is compared with like:
- "list": a Python list of ints;
- "array": a numpy array of uint32 ids (or, for a batch, one flat array of ids and the
  boundaries of each text);
- "count": the number of ids, through the peer's fastest call that gives it.

A peer lacks the kinds it has no call for. Every kind of every peer is checked against
tiktoken's ids on the text it is about to be timed on (bench/peer_rows.py); a peer that
disagrees is reported with the first difference and not timed.
"""

from __future__ import annotations

import dataclasses
import importlib.metadata
from typing import Any, Callable

import subjects

ENCODINGS = ("cl100k_base", "o200k_base")
JSON_FILES = {"cl100k_base": "cl100k-tokenizer.json", "o200k_base": "o200k-tokenizer.json"}


@dataclasses.dataclass
class Peer:
    """One library on one encoding. `single` maps an output kind to a call on one text;
    `batch` maps it to a call on a list of texts using every core."""

    name: str
    load: Callable[[], Any]
    single: dict[str, Callable[[Any, str], Any]]
    batch: dict[str, Callable[[Any, list[str]], Any]]


def version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def _flat_from_lists(lists: list[list[int]]) -> tuple[list[int], list[int]]:
    ids: list[int] = []
    offsets = [0]
    for one in lists:
        ids.extend(one)
        offsets.append(len(ids))
    return ids, offsets


def as_ids(kind: str, result: Any) -> Any:
    """A single call's result as a list of ids (a count stays a count)."""
    if kind == "count":
        return int(result)
    if kind == "array":
        return [int(i) for i in result.tolist()]
    return list(result)


def as_batch_ids(kind: str, result: Any) -> Any:
    """A batch call's result as (flat ids, offsets) (counts stay a list of counts)."""
    if kind == "count":
        return [int(n) for n in result]
    if kind == "array":
        ids, offsets = result
        return ids.tolist(), [int(o) for o in offsets]
    return _flat_from_lists([list(one) for one in result])


def ours(encoding: str, cores: int) -> Peer:
    import vellum_core

    path = subjects.vocab_file(f"{encoding}.tiktoken")
    single: dict[str, Callable] = {
        "list": lambda tok, text: tok.encode(text),
        "count": lambda tok, text: tok.count(text),
    }
    batch: dict[str, Callable] = {
        "list": lambda tok, texts: tok.encode_batch(texts, num_threads=cores),
        "count": lambda tok, texts: tok.count_batch(texts, num_threads=cores),
    }
    if hasattr(vellum_core.BPETokenizer, "encode_to_numpy"):
        single["array"] = lambda tok, text: tok.encode_to_numpy(text)
        batch["array"] = lambda tok, texts: tok.encode_batch_to_numpy(texts, num_threads=cores)
    return Peer(
        name="vellum_core",
        load=lambda: vellum_core.BPETokenizer.from_tiktoken_file(path, pattern=encoding),
        single=single,
        batch=batch,
    )


def tiktoken_peer(encoding: str, cores: int) -> Peer:
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    path = subjects.vocab_file(f"{encoding}.tiktoken")
    pattern = subjects.registry_pattern(encoding)

    def load():
        return tiktoken.Encoding(encoding, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(path), special_tokens={})

    return Peer(
        name=f"tiktoken {tiktoken.__version__}",
        load=load,
        single={
            "list": lambda enc, text: enc.encode_ordinary(text),
            "array": lambda enc, text: enc.encode_to_numpy(text),
            "count": lambda enc, text: len(enc.encode_ordinary(text)),
        },
        batch={
            "list": lambda enc, texts: enc.encode_ordinary_batch(texts, num_threads=cores),
            "count": lambda enc, texts: [len(one) for one in enc.encode_ordinary_batch(texts, num_threads=cores)],
        },
    )


def hf_peer(encoding: str, cores: int) -> Peer:
    import tokenizers

    path = subjects.vocab_file(JSON_FILES[encoding])
    return Peer(
        name=f"tokenizers {tokenizers.__version__}",
        load=lambda: tokenizers.Tokenizer.from_file(path),
        single={
            "list": lambda tok, text: tok.encode(text, add_special_tokens=False).ids,
            "count": lambda tok, text: len(tok.encode(text, add_special_tokens=False)),
        },
        batch={
            "list": lambda tok, texts: [e.ids for e in tok.encode_batch_fast(texts, add_special_tokens=False)],
            "count": lambda tok, texts: [len(e) for e in tok.encode_batch_fast(texts, add_special_tokens=False)],
        },
    )


def gigatoken_peer(encoding: str, cores: int) -> Peer:
    import gigatoken
    import numpy as np

    path = subjects.vocab_file(f"{encoding}.tiktoken")

    def batch_array(tok, texts):
        # An awkward Array of ragged uint32 rows: its flat content and offsets are the
        # same layout as (ids, offsets), reached without a copy.
        rows = tok.encode_batch(texts, parallel=True)
        layout = rows.layout
        return np.asarray(layout.content.data), np.asarray(layout.offsets.data)

    return Peer(
        name=f"gigatoken {version('gigatoken')}",
        # The file's name tells it the encoding's pre-tokeniser; no special tokens.
        load=lambda: gigatoken.Tokenizer.from_tiktoken(path, special_tokens={}),
        single={
            "list": lambda tok, text: tok.encode_batch_list([text], parallel=False)[0],
            "array": lambda tok, text: tok.encode(text),
            "count": lambda tok, text: len(tok.encode(text)),
        },
        batch={
            "list": lambda tok, texts: tok.encode_batch_list(texts, parallel=True),
            "array": batch_array,
            "count": lambda tok, texts: np.diff(batch_array(tok, texts)[1]),
        },
    )


def quicktok_peer(encoding: str, cores: int) -> Peer:
    import numpy as np
    import quicktok

    return Peer(
        # Its own bundled copy of the encoding's ranks, which the id check compares.
        name=f"quicktok {quicktok.__version__}",
        load=lambda: quicktok.Tokenizer(encoding, ""),
        single={
            "list": lambda tok, text: tok.encode_ordinary(text),
            "array": lambda tok, text: tok.encode_batch([text], 1)[0],
            "count": lambda tok, text: tok.count(text),
        },
        batch={
            "array": lambda tok, texts: tok.encode_batch(texts, cores),
            "count": lambda tok, texts: np.diff(tok.encode_batch(texts, cores)[1]),
        },
    )


def fastokens_peer(encoding: str, cores: int) -> Peer:
    import fastokens
    import numpy as np

    path = subjects.vocab_file(f"{encoding}.tiktoken")

    def flat(tok, texts):
        ids, offsets = tok.encode_batch_flat(texts)
        return np.frombuffer(ids, np.uint32), np.frombuffer(offsets, np.uint64).astype(np.int64)

    return Peer(
        name=f"fastokens {version('fastokens')}",
        load=lambda: fastokens.Tokenizer.from_tiktoken(path, special_tokens={}, encoding=encoding),
        single={
            "list": lambda tok, text: tok.encode_ordinary(text).ids,
            "array": lambda tok, text: flat(tok, [text])[0],
            # Its flat call is its fastest output: four bytes per id, no Python ints.
            "count": lambda tok, text: len(tok.encode_batch_flat([text])[0]) // 4,
        },
        batch={
            "list": lambda tok, texts: [e.ids for e in tok.encode_batch(texts)],
            "array": flat,
            "count": lambda tok, texts: np.diff(flat(tok, texts)[1]),
        },
    )


PEER_MAKERS = (tiktoken_peer, hf_peer, gigatoken_peer, quicktok_peer, fastokens_peer)


def all_peers(encoding: str, cores: int) -> list[Peer]:
    """vellum_core first, then every peer that imports; a peer missing from the
    environment is left out (the report lists who took part)."""
    peers = [ours(encoding, cores)]
    for make in PEER_MAKERS:
        try:
            peers.append(make(encoding, cores))
        except ImportError:
            continue
    return peers
