"""What is measured: each vocabulary loaded by vellum_core and by the library a user would
pick instead, with the calls that do the same work on one thread.

The peers are called the way a user who wants plain ids would call them: tiktoken's
`encode_ordinary` (no special-token scan), and HuggingFace `encode(...,
add_special_tokens=False)`, whose `.ids` list is what `encode` returns here and whose
`len()` is the count.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import sys
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB_DIR = pathlib.Path(os.environ.get("VELLUM_VOCAB_DIR", ROOT.parent / "shared" / "vocab"))

# The GPT-2 pattern that tiktoken's r50k_base and p50k_base encodings were published with.
R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""

WORDPIECE_UNK = "[UNK]"


def plain_digits_pattern() -> str:
    """The cl100k_base rules with a plain \\p{N} for its digit runs: no preset spells
    it, so vellum_core runs it on its regular-expression engine."""
    return registry_pattern("cl100k_base").replace(r"\p{N}{1,3}+", r"\p{N}")


def vocab_file(name: str) -> str:
    return str(VOCAB_DIR / name)


def registry_pattern(encoding_name: str) -> str:
    """The pattern string tiktoken's own registry gives an encoding.

    The registry's constructors fetch the rank file from the network; the loader they
    call is swapped for one that returns nothing, since only the pattern is wanted here
    and the ranks come from the local file.
    """
    from tiktoken_ext import openai_public

    original = openai_public.load_tiktoken_bpe
    openai_public.load_tiktoken_bpe = lambda *args, **kwargs: {}
    try:
        return openai_public.ENCODING_CONSTRUCTORS[encoding_name]()["pat_str"]
    finally:
        openai_public.load_tiktoken_bpe = original


@dataclasses.dataclass
class Subject:
    """One vocabulary, loaded and used by vellum_core ("ours") and by its peer."""

    key: str
    file: str
    peer_name: str
    ours_load: Callable[[], Any]
    peer_load: Callable[[], Any]
    ours_encode: Callable[[Any, str], Any]
    ours_count: Callable[[Any, str], int]
    peer_encode: Callable[[Any, str], Any]
    peer_count: Callable[[Any, str], int]


def _tiktoken_subject(encoding_name: str, pattern: str, key: str | None = None, ours_pattern: str | None = None) -> Subject:
    """A rank file; `ours_pattern` is the pattern= our loader gets (None: the ASCII rules)."""
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    import vellum_core

    path = vocab_file(f"{encoding_name}.tiktoken")

    def peer_load():
        ranks = load_tiktoken_bpe(path)
        return tiktoken.Encoding(encoding_name, pat_str=pattern, mergeable_ranks=ranks, special_tokens={})

    return Subject(
        key=key or encoding_name,
        file=path,
        peer_name=f"tiktoken {tiktoken.__version__}",
        ours_load=lambda: vellum_core.BPETokenizer.from_tiktoken_file(path, pattern=ours_pattern),
        peer_load=peer_load,
        ours_encode=lambda tok, text: tok.encode(text),
        ours_count=lambda tok, text: tok.count(text),
        peer_encode=lambda enc, text: enc.encode_ordinary(text),
        peer_count=lambda enc, text: len(enc.encode_ordinary(text)),
    )


def _hf_json_subject(key: str, file_name: str, ours_pattern: str | None = None) -> Subject:
    import tokenizers

    import vellum_core

    path = vocab_file(file_name)
    return Subject(
        key=key,
        file=path,
        peer_name=f"tokenizers {tokenizers.__version__}",
        ours_load=lambda: vellum_core.BPETokenizer.from_hf_json(path, pattern=ours_pattern),
        peer_load=lambda: tokenizers.Tokenizer.from_file(path),
        ours_encode=lambda tok, text: tok.encode(text),
        ours_count=lambda tok, text: tok.count(text),
        peer_encode=lambda tok, text: tok.encode(text, add_special_tokens=False).ids,
        peer_count=lambda tok, text: len(tok.encode(text, add_special_tokens=False)),
    )


def hf_wordpiece(path: str):
    """HuggingFace's WordPiece over the same vocab.txt, set up to follow the same rules:
    no normaliser, words split at whitespace only, no limit on the word length."""
    import tokenizers
    from tokenizers import models, pre_tokenizers

    model = models.WordPiece.from_file(path, unk_token=WORDPIECE_UNK, max_input_chars_per_word=sys.maxsize)
    tokenizer = tokenizers.Tokenizer(model)
    tokenizer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return tokenizer


def _wordpiece_subject() -> Subject:
    import tokenizers

    import vellum_core

    path = vocab_file("wordpiece-vocab.txt")
    return Subject(
        key="wordpiece",
        file=path,
        peer_name=f"tokenizers {tokenizers.__version__} WordPiece",
        ours_load=lambda: vellum_core.WordPieceTokenizer(path),
        peer_load=lambda: hf_wordpiece(path),
        ours_encode=lambda tok, text: tok.encode(text),
        ours_count=lambda tok, text: tok.count(text),
        peer_encode=lambda tok, text: tok.encode(text, add_special_tokens=False).ids,
        peer_count=lambda tok, text: len(tok.encode(text, add_special_tokens=False)),
    )


def bert_subject() -> Subject:
    """The BERT pipeline on the uncased vocabulary: WordPieceTokenizer(lowercase=True)
    against HF's BertWordPieceTokenizer(lowercase=True), both without [CLS] and [SEP]."""
    import tokenizers
    from tokenizers import BertWordPieceTokenizer

    import vellum_core

    path = vocab_file("wordpiece-vocab.txt")
    return Subject(
        key="bert-uncased",
        file=path,
        peer_name=f"tokenizers {tokenizers.__version__} BertWordPieceTokenizer",
        ours_load=lambda: vellum_core.WordPieceTokenizer(path, lowercase=True),
        peer_load=lambda: BertWordPieceTokenizer(path, lowercase=True),
        ours_encode=lambda tok, text: tok.encode(text),
        ours_count=lambda tok, text: tok.count(text),
        peer_encode=lambda tok, text: tok.encode(text, add_special_tokens=False).ids,
        peer_count=lambda tok, text: len(tok.encode(text, add_special_tokens=False)),
    )


def all_subjects() -> dict[str, Subject]:
    """Every vocabulary, keyed by a short name; the order is the order of the tables."""
    subjects = [
        _tiktoken_subject("r50k_base", R50K_PATTERN),
        _tiktoken_subject("cl100k_base", registry_pattern("cl100k_base")),
        _tiktoken_subject("o200k_base", registry_pattern("o200k_base")),
        _hf_json_subject("gpt2-json", "gpt2-tokenizer.json"),
        _hf_json_subject("gpt2-pairs-json", "gpt2-tokenizer-pairs.json"),
        _wordpiece_subject(),
        # The same pattern on both sides: tiktoken's engine against PCRE2.
        _tiktoken_subject("cl100k_base", plain_digits_pattern(), key="cl100k-regex", ours_pattern=plain_digits_pattern()),
        # What the file declares, against the peer reading the same file.
        _hf_json_subject("cl100k-json-auto", "cl100k-tokenizer.json", ours_pattern="auto"),
        # The exact presets, against tiktoken with each encoding's own pattern.
        _tiktoken_subject("r50k_base", registry_pattern("r50k_base"), "r50k_base-exact", "r50k_base"),
        _tiktoken_subject("cl100k_base", registry_pattern("cl100k_base"), "cl100k_base-exact", "cl100k_base"),
        _tiktoken_subject("o200k_base", registry_pattern("o200k_base"), "o200k_base-exact", "o200k_base"),
    ]
    return {subject.key: subject for subject in subjects}


def missing_vocabularies(subjects: dict[str, Subject]) -> list[str]:
    return [subject.file for subject in subjects.values() if not os.path.exists(subject.file)]

