"""Writes the built-in vocabularies from tiktoken's published rank files.

Outputs, beside this script:
  builtin_vocab.bin       the token bytes of every block, in rank order, each token as
                          one length byte and its bytes;
  builtin_vocab_layout.h  where each block lies in the blob and which blocks make up
                          each vocabulary;
  builtin_vocab.sha256    the blob's SHA-256, which the build checks.

The vocabularies share blocks: gpt2 is r50k_base (checked against GPT-2's own
tokenizer.json when it is there), and p50k_base is r50k_base with 24 whitespace tokens
after the rank that <|endoftext|> holds. Every input must be the official file: its
SHA-256 is the one tiktoken checks on download.

    python gen_builtin_vocab.py [--vocab-dir DIR]   (default: $VELLUM_VOCAB_DIR or ../shared/vocab)
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]

# tiktoken 0.14's expected_hash of each file (tiktoken_ext/openai_public.py).
OFFICIAL_SHA256 = {
    "r50k_base": "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
    "p50k_base": "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
    "cl100k_base": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
    "o200k_base": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
}


def read_ranks(path: pathlib.Path, name: str) -> dict[int, bytes]:
    data = path.read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    if digest != OFFICIAL_SHA256[name]:
        sys.exit(f"{path}: SHA-256 {digest} is not that of the official {name} file")
    ranks: dict[int, bytes] = {}
    for line in data.splitlines():
        if line:
            token, rank = line.split()
            ranks[int(rank)] = base64.b64decode(token)
    return ranks


def dense(ranks: dict[int, bytes], first: int, last: int) -> list[bytes]:
    missing = [r for r in range(first, last + 1) if r not in ranks]
    if missing:
        sys.exit(f"ranks {missing[:5]} missing from {first}..{last}")
    return [ranks[r] for r in range(first, last + 1)]


def gpt2_matches(vocab_dir: pathlib.Path, r50k: dict[int, bytes]) -> bool | None:
    """Whether GPT-2's tokenizer.json has r50k_base's tokens and ids; None without it."""
    path = vocab_dir / "gpt2-tokenizer.json"
    if not path.exists():
        return None
    # GPT-2's printable alphabet: bytes that print stand for themselves, the others are
    # moved to code points from 256 up, in byte order.
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("¡"), ord("¬") + 1), *range(ord("®"), ord("ÿ") + 1)]
    char_to_byte = {chr(b): b for b in printable}
    n = 0
    for b in range(256):
        if b not in printable:
            char_to_byte[chr(256 + n)] = b
            n += 1
    vocab = json.loads(path.read_text(encoding="utf-8"))["model"]["vocab"]
    decoded = {i: bytes(char_to_byte[c] for c in token) for token, i in vocab.items() if i != 50256}
    return decoded == r50k


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_dir = os.environ.get("VELLUM_VOCAB_DIR", str(ROOT.parent / "shared" / "vocab"))
    parser.add_argument("--vocab-dir", type=pathlib.Path, default=pathlib.Path(default_dir))
    args = parser.parse_args()

    files = {name: read_ranks(args.vocab_dir / f"{name}.tiktoken", name) for name in OFFICIAL_SHA256}
    r50k, p50k = files["r50k_base"], files["p50k_base"]
    if any(p50k.get(rank) != token for rank, token in r50k.items()) or 50256 in p50k:
        sys.exit("p50k_base is not r50k_base followed by its own tokens")
    if gpt2_matches(args.vocab_dir, r50k) is False:
        sys.exit("GPT-2's tokenizer.json does not hold r50k_base's tokens")

    # (block name, first rank, tokens)
    blocks = [
        ("r50k", 0, dense(r50k, 0, 50255)),
        ("p50k_tail", 50257, dense(p50k, 50257, max(p50k))),
        ("cl100k", 0, dense(files["cl100k_base"], 0, max(files["cl100k_base"]))),
        ("o200k", 0, dense(files["o200k_base"], 0, max(files["o200k_base"]))),
    ]
    vocabularies = {
        "r50k_base": ["r50k"],
        "p50k_base": ["r50k", "p50k_tail"],
        "cl100k_base": ["cl100k"],
        "o200k_base": ["o200k"],
    }

    blob = bytearray()
    layout = []
    for name, first_rank, tokens in blocks:
        offset = len(blob)
        for token in tokens:
            if len(token) > 255:
                sys.exit(f"a token of block {name} is {len(token)} bytes long; lengths are one byte")
            blob.append(len(token))
            blob += token
        layout.append((name, offset, len(blob) - offset, len(tokens), first_rank))

    (HERE / "builtin_vocab.bin").write_bytes(blob)
    digest = hashlib.sha256(blob).hexdigest()
    (HERE / "builtin_vocab.sha256").write_text(f"{digest}  builtin_vocab.bin\n")

    index = {name: i for i, (name, *_) in enumerate(layout)}
    lines = [
        "#pragma once",
        "// Generated by gen_builtin_vocab.py from tiktoken's rank files; do not edit.",
        "// Where each block of builtin_vocab.bin lies, and the blocks of each vocabulary, in",
        "// rank order. A block holds `count` tokens of consecutive ranks from `first_rank`,",
        "// each a length byte and its bytes.",
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace vellum::builtin_vocab {",
        "",
        "struct Block {",
        "    std::size_t offset;",
        "    std::size_t size;",
        "    std::size_t count;",
        "    int32_t first_rank;",
        "};",
        "",
        "struct Vocabulary {",
        "    std::string_view name;",
        "    std::size_t first_block;  // its blocks follow one another in kBlocks",
        "    std::size_t block_count;",
        "};",
        "",
        f"inline constexpr std::size_t kBlobSize = {len(blob)};",
        "",
        f"inline constexpr std::array<Block, {len(layout)}> kBlocks = {{{{",
    ]
    for name, offset, size, count, first_rank in layout:
        lines.append(f"    {{{offset}, {size}, {count}, {first_rank}}},  // {name}")
    lines += ["}};", "", f"inline constexpr std::array<Vocabulary, {len(vocabularies)}> kVocabularies = {{{{"]
    for name, parts in vocabularies.items():
        first = index[parts[0]]
        if [index[p] for p in parts] != list(range(first, first + len(parts))):
            sys.exit(f"the blocks of {name} do not follow one another")
        lines.append(f"    {{\"{name}\", {first}, {len(parts)}}},")
    lines += ["}};", "", "}  // namespace vellum::builtin_vocab", ""]
    (HERE / "builtin_vocab_layout.h").write_text("\n".join(lines))
    print(f"builtin_vocab.bin: {len(blob)} bytes, SHA-256 {digest}")


if __name__ == "__main__":
    main()
