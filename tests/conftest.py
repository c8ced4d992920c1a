"""Shared helpers: where the real vocabularies are, and small fixture files."""

import base64
import json
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB_DIR = pathlib.Path(os.environ.get("VELLUM_VOCAB_DIR", ROOT.parent / "shared" / "vocab"))


def vocab_path(name: str) -> str:
    """Path of a real vocabulary, or skip the test when it is absent."""
    path = VOCAB_DIR / name
    if not path.exists():
        pytest.skip(f"real vocabulary {name} not found in {VOCAB_DIR} (../shared is absent)")
    return str(path)


def write_tiktoken(path: pathlib.Path, tokens: dict[bytes, int]) -> str:
    """A rank file with one '<base64> <rank>' line per token."""
    lines = [f"{base64.b64encode(token).decode()} {rank}" for token, rank in tokens.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_hf_json(path: pathlib.Path, vocab, merges, **top_level) -> str:
    """A tokenizer.json with the given model vocab and merges, plus other top-level members."""
    path.write_text(json.dumps({"model": {"type": "BPE", "vocab": vocab, "merges": merges}, **top_level}))
    return str(path)


def byte_vocab() -> dict[bytes, int]:
    """Every single byte as a token, with the byte's value as its rank."""
    return {bytes([b]): b for b in range(256)}
