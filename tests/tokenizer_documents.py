"""Small tokenizer.json documents for the stage tests: a document around a model, and the
same document loaded by vellum_core.Tokenizer and by HuggingFace tokenizers."""

import json

import tokenizers

import vellum_core

ENCODING_FIELDS = ("ids", "tokens", "offsets", "type_ids", "attention_mask", "special_tokens_mask")


def document(model: dict, **members) -> dict:
    """A whole tokenizer.json around `model`; other sections given by name."""
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": None,
        "pre_tokenizer": None,
        "post_processor": None,
        "decoder": None,
        "model": model,
    }
    doc.update(members)
    return doc


def both(doc: dict):
    """(ours, the peer's) for one document."""
    text = json.dumps(doc)
    return vellum_core.Tokenizer.from_str(text), tokenizers.Tokenizer.from_str(text)


def fields(encoding) -> dict:
    return {name: list(getattr(encoding, name)) for name in ENCODING_FIELDS}


def assert_same_encoding(ours, peer, context=""):
    """Every field, and the overflowing windows the same way."""
    assert fields(ours) == fields(peer), context
    assert len(ours.overflowing) == len(peer.overflowing), context
    for mine, theirs in zip(ours.overflowing, peer.overflowing):
        assert fields(mine) == fields(theirs), context


def whitespace_split() -> dict:
    return {"type": "WhitespaceSplit"}


def word_level(tokens: list[str], unk: str = "[UNK]") -> dict:
    return {"type": "WordLevel", "vocab": {token: i for i, token in enumerate(tokens)}, "unk_token": unk}


def byte_level_alphabet() -> list[str]:
    """The 256 characters that spell bytes in byte-level files, in byte order."""
    itself = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    shifted = iter(range(0x100, 0x144))
    return [chr(b) if b in itself else chr(next(shifted)) for b in range(256)]


def byte_level_bpe(merges: list[str]) -> dict:
    """A byte-level BPE model: every byte a token, then each merge's result."""
    vocab = {c: i for i, c in enumerate(byte_level_alphabet())}
    for merge in merges:
        vocab.setdefault(merge.replace(" ", ""), len(vocab))
    return {"type": "BPE", "vocab": vocab, "merges": merges, "dropout": None, "unk_token": None,
            "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False}
