"""Parity with the real peers on the real vocabularies: tiktoken for rank files, and
HuggingFace tokenizers for tokenizer.json. The strongest check of the whole pipeline."""

import pytest

from conftest import SYNTHETIC_ASCII, ascii_corpus, vocab_path
from subjects import R50K_PATTERN, registry_pattern
from vellum_core import BPETokenizer

NON_ASCII = "na\u00efve caf\u00e9 \u4e2d\u6587\u6587\u672c \u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439 \U0001f600\U0001f3f3\ufe0f\u200d\U0001f308 \u00a0\u3000x"


@pytest.fixture(scope="module")
def corpus():
    return ascii_corpus()


def assert_same_ids(ours, peer_encode, text):
    """Our ids, and the count, equal the peer's for `text`. On a mismatch the lines are
    compared first, so that the failure points at its line."""
    expected = peer_encode(text)
    got = ours.encode(text)
    if got != expected:
        for line in text.splitlines(keepends=True):
            if line:
                assert ours.encode(line) == peer_encode(line), repr(line)
    assert got == expected
    assert ours.count(text) == len(expected)
    return got


@pytest.mark.parametrize("name", ["r50k_base", "p50k_base"])
def test_rank_files_match_tiktoken(name, corpus):
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    path = vocab_path(f"{name}.tiktoken")
    peer = tiktoken.Encoding(name, pat_str=R50K_PATTERN, mergeable_ranks=load_tiktoken_bpe(path), special_tokens={})
    ours = BPETokenizer.from_tiktoken_file(path)
    for text in [corpus, SYNTHETIC_ASCII, "a" * 5000, " " * 5000, "9" * 5000, "_" * 300 + "x"]:
        assert ours.decode(assert_same_ids(ours, peer.encode_ordinary, text)) == text


@pytest.mark.parametrize("name", ["gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json"])
def test_tokenizer_json_matches_huggingface(name, corpus):
    tokenizers = pytest.importorskip("tokenizers")
    path = vocab_path(name)
    peer = tokenizers.Tokenizer.from_file(path)
    ours = BPETokenizer.from_hf_json(path)
    for text in [corpus, SYNTHETIC_ASCII, "a" * 5000, " " * 300, "_" * 300 + "x"]:
        got = assert_same_ids(ours, lambda t: peer.encode(t, add_special_tokens=False).ids, text)
        assert ours.decode(got) == text


@pytest.mark.parametrize(
    "name, load",
    [
        ("r50k_base.tiktoken", BPETokenizer.from_tiktoken_file),
        ("p50k_base.tiktoken", BPETokenizer.from_tiktoken_file),
        ("cl100k_base.tiktoken", BPETokenizer.from_tiktoken_file),
        ("o200k_base.tiktoken", BPETokenizer.from_tiktoken_file),
        ("gpt2-tokenizer.json", BPETokenizer.from_hf_json),
    ],
)
def test_real_vocabularies_round_trip_any_text(name, load, corpus):
    tokenizer = load(vocab_path(name))
    for text in [corpus, NON_ASCII, SYNTHETIC_ASCII + NON_ASCII * 3]:
        ids = tokenizer.encode(text)
        assert tokenizer.decode(ids) == text
        assert tokenizer.count(text) == len(ids)


def tiktoken_peer(name, path):
    """tiktoken's own Encoding for `name` (its pattern), built from the local file."""
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    ranks = load_tiktoken_bpe(path)
    return tiktoken.Encoding(name, pat_str=registry_pattern(name), mergeable_ranks=ranks, special_tokens={})


@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base"])
def test_newer_rank_files_match_tiktoken_with_their_preset(name, corpus):
    # These were trained with their own pre-tokenisation rules; their preset gives exactly
    # tiktoken's ids, the count included.
    path = vocab_path(f"{name}.tiktoken")
    peer = tiktoken_peer(name, path)
    ours = BPETokenizer.from_tiktoken_file(path, pattern=name)
    for text in [corpus, SYNTHETIC_ASCII, NON_ASCII, SYNTHETIC_ASCII + NON_ASCII * 3]:
        assert_same_ids(ours, peer.encode_ordinary, text)
