"""What the generators beside this file share: the published rank files they read, each
checked against the SHA-256 of its published form, and the frame of the C++ headers they
write."""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]

# tiktoken 0.14's expected_hash of each file (tiktoken_ext/openai_public.py).
OPENAI_SHA256 = {
    "r50k_base": "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
    "p50k_base": "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
    "cl100k_base": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
    "o200k_base": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
}


def add_vocab_dir_argument(parser: argparse.ArgumentParser) -> None:
    """--vocab-dir, by default $VELLUM_VOCAB_DIR or the shared vocabularies beside the repo."""
    default_dir = os.environ.get("VELLUM_VOCAB_DIR", str(ROOT.parent / "shared" / "vocab"))
    parser.add_argument("--vocab-dir", type=pathlib.Path, default=pathlib.Path(default_dir))


def checked(path: pathlib.Path, sha256: str) -> bytes:
    """The file's bytes; exits unless they are the published file's."""
    data = path.read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    if digest != sha256:
        sys.exit(f"{path}: SHA-256 {digest}, not the published file's {sha256}")
    return data


def rank_file(path: pathlib.Path, sha256: str) -> list[tuple[bytes, int]]:
    """The (token bytes, rank) of each "<base64 token> <rank>" line, in file order."""
    entries = []
    for line in checked(path, sha256).split(b"\n"):
        if b" " in line:
            token, rank = line.rsplit(b" ", 1)
            entries.append((base64.b64decode(token), int(rank)))
    return entries


def header_lines(comment: list[str], namespace: str) -> list[str]:
    """The opening of a generated header with constexpr tables: its comment (each line
    after "// "), the includes the tables use, and the opened namespace."""
    return [
        "#pragma once",
        *(f"// {line}" for line in comment),
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        f"namespace {namespace} {{",
        "",
    ]


def write_header(path: pathlib.Path, lines: list[str], namespace: str) -> None:
    """Writes lines (from header_lines) and closes the namespace."""
    path.write_text("\n".join([*lines, "", f"}}  // namespace {namespace}", ""]))
