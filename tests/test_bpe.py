"""BPETokenizer's encoding pipeline: the fallback, the pre-tokeniser and the merge loop,
observed through encode/decode/count on small fixture vocabularies."""

import pytest

from conftest import byte_vocab, write_hf_json, write_tiktoken
from vellum_core import BPETokenizer


def test_unloaded_tokenizer_numbers_words():
    tokenizer = BPETokenizer()
    assert not tokenizer.is_loaded()
    assert tokenizer.encode("hello big world") == [0, 1, 2]
    assert tokenizer.count("hello big world") == 3
    assert tokenizer.encode("   ") == []
    assert tokenizer.encode("") == [] and tokenizer.count("") == 0
    assert tokenizer.decode([0, 1, 2]) == ""
    # Every byte that is not ASCII whitespace belongs to words, NUL and non-ASCII included.
    assert tokenizer.encode("\x00 caf\u00e9\u00a0x\t\x0b\x0c\r\n___") == [0, 1, 2]


# Text and its pre-tokens. Each pre-token becomes one token of the fixture vocabulary, so
# encode yields exactly one id per pre-token when (and only when) the split is right.
PRE_TOKENS = [
    ("Hello world", ["Hello", " world"]),
    ("it's", ["it", "'s"]),
    ("they're", ["they", "'re"]),
    ("I'M", ["I", "'", "M"]),
    ("''s", ["''", "s"]),
    ("a  b", ["a", " ", " b"]),
    ("a   ", ["a", "   "]),
    ("x\n\ny", ["x", "\n", "\n", "y"]),
    ("x \ty", ["x", " ", "\t", "y"]),
    ("price: $100", ["price", ":", " $", "100"]),
    ("snake_case", ["snake", "_", "case"]),
    ("a _b", ["a", " _", "b"]),
    ("___", ["___"]),
    ("h\u00e9llo", ["h", "\u00e9", "llo"]),
    ("   ", ["   "]),
    ("a\tb", ["a", "\t", "b"]),
    ("we'll've'd'm't", ["we", "'ll", "'ve", "'d", "'m", "'t"]),
    (" 's", [" '", "s"]),
    ("x1.5e10", ["x", "1", ".", "5", "e", "10"]),
    ("a \n b", ["a", " \n", " b"]),
    ("end\n", ["end", "\n"]),
    ("\x00\x7f!", ["\x00\x7f!"]),
]


@pytest.mark.parametrize("text, pre_tokens", PRE_TOKENS)
def test_pre_tokens(tmp_path, text, pre_tokens):
    tokens = byte_vocab()
    for token in pre_tokens:
        tokens.setdefault(token.encode(), 1000 + len(tokens))
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", tokens))
    assert tokenizer.encode(text) == [tokens[token.encode()] for token in pre_tokens]
    assert tokenizer.decode(tokenizer.encode(text)) == text


def test_empty_text_on_a_loaded_tokenizer(tmp_path):
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", byte_vocab()))
    assert tokenizer.is_loaded()
    assert tokenizer.encode("") == [] and tokenizer.count("") == 0 and tokenizer.decode([]) == ""


def merge_tokenizer(tmp_path, vocab, merges):
    return BPETokenizer.from_hf_json(write_hf_json(tmp_path / "tokenizer.json", vocab, merges))


# (vocab, merges, word, ids)
MERGES = [
    # lowest rank first: l+o, lo+w, e+r, low+er
    ({"l": 1, "o": 2, "w": 3, "e": 4, "r": 5, "lower": 9}, ["l o", "lo w", "e r", "low er"], "lower", [9]),
    ({"l": 1, "o": 2, "w": 3, "e": 4, "r": 5}, ["l o", "lo w", "e r", "low er"], "lower", [0]),
    # ties go to the leftmost pair
    ({"a": 1, "aa": 2}, ["a a"], "aaa", [2, 1]),
    # one pair per pass, then pairs formed by merges
    ({"a": 1, "b": 2, "ab": 3}, ["a b"], "abab", [3, 3]),
    ({"a": 1, "b": 2, "ab": 3, "abab": 4}, ["a b", "ab ab"], "abab", [4]),
    # a merge happens even when the merged piece has no id
    ({"a": 1, "b": 2}, ["a b"], "ab", [0]),
    # a later merge of lower rank formed by an earlier one
    ({"x": 1, "y": 2, "z": 3, "xyz": 7}, ["y z", "x yz"], "xyz", [7]),
    # pieces missing from the vocabulary give 0, one per piece
    ({"a": 1}, [], "abc", [1, 0, 0]),
    # merges whose parts never occur change nothing
    ({"a": 1, "b": 2}, ["q r", "ab c"], "ab", [1, 2]),
]


@pytest.mark.parametrize("vocab, merges, word, ids", MERGES)
def test_merge_loop(tmp_path, vocab, merges, word, ids):
    tokenizer = merge_tokenizer(tmp_path, vocab, merges)
    assert tokenizer.encode(word) == ids
    assert tokenizer.count(word) == len(ids)


def test_long_runs_merge_like_short_ones(tmp_path):
    # A long pre-token goes through the same rules: pairs of 'a' first, then pairs of 'aa'.
    tokenizer = merge_tokenizer(tmp_path, {"a": 1, "aa": 2, "aaaa": 4}, ["a a", "aa aa"])
    for length in [1, 2, 3, 5, 8, 1000, 100001]:
        expected = [4] * (length // 4) + [2] * (length % 4 // 2) + [1] * (length % 2)
        assert tokenizer.encode("a" * length) == expected
        assert tokenizer.count("a" * length) == len(expected)


def test_decode_joins_tokens_and_skips_unknown_ids(tmp_path):
    tokenizer = merge_tokenizer(tmp_path, {"Hello": 1, " world": 2, "\u00e9": 3}, [])
    assert tokenizer.decode([1, 2]) == "Hello world"
    assert tokenizer.decode([99, 1, -5, 2147483647, 2]) == "Hello world"
    assert tokenizer.decode([]) == ""
    # A token that ends inside a multi-byte character cannot be returned as str.
    cut = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", {b"\xc3": 5, b"\xa9": 6}))
    assert cut.decode([5, 6]) == "\u00e9"
    with pytest.raises(UnicodeDecodeError):
        cut.decode([5])


def test_round_trip_on_a_complete_vocabulary(tmp_path):
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", byte_vocab()))
    text = "snake_case  \t\n x = a_b + 'it''s' \u00e9\u4e2d\U0001f600 ___\x00\x7f \r\n"
    assert tokenizer.decode(tokenizer.encode(text)) == text
    assert tokenizer.count(text) == len(text.encode())
    raw = bytes(range(256)) * 3
    assert bytes(tokenizer.encode(raw)) == raw  # ids are the byte values


# The highest 32-bit rank is a rank like any other: a pair joining into its token merges,
# after every lower rank, in words of every length (short words and long ones merge by
# different code).
@pytest.mark.parametrize(
    "text, expected",
    [
        ("abc", [2**31 - 1, 2]),
        ("ab", [2**31 - 1]),
        ("abz", [0, 5]),
        ("ab" * 40, [2**31 - 1] * 40),
    ],
    ids=["three-bytes", "whole-word", "lower-rank-first", "long-word"],
)
def test_rank_file_token_of_the_highest_rank_merges(tmp_path, text, expected):
    # "bz" (rank 5) merges before "ab" (rank 2**31 - 1) in "abz".
    vocab = {b"a": 0, b"b": 1, b"c": 2, b"z": 3, b"ab": 2**31 - 1, b"bz": 5}
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "r.tiktoken", vocab))
    assert tokenizer.encode(text) == expected


def rank_merge_reference(tokens: dict[bytes, int], word: bytes) -> list[int]:
    """The rank-file rule, step by step: merge the adjacent pair whose bytes are the
    token of lowest rank, leftmost first. A byte that is no token has id 0."""
    pieces = [bytes([b]) for b in word]
    while True:
        ranked = [(tokens[a + b], i) for i, (a, b) in enumerate(zip(pieces, pieces[1:])) if a + b in tokens]
        if not ranked:
            return [tokens.get(piece, 0) for piece in pieces]
        _, i = min(ranked)
        pieces[i : i + 2] = [pieces[i] + pieces[i + 1]]


# Words longer than the short-word limit, in rank files whose ids do not each name one
# byte string: two tokens share an id, or a byte is no token at all. A merge there
# depends on the bytes, not only on the two ids.
AMBIGUOUS_RANK_FILES = [
    ("two tokens share a rank", {**byte_vocab(), b"ab": 256, b"cd": 256, b"abab": 257}, b"ab" * 10 + b"cd" * 10),
    # z has no token, so both z and the byte of id 0 start as id 0.
    ("a byte is no token", {**{bytes([b]): b for b in range(256) if b != ord("z")}, b"za": 256, b"zaza": 257},
     b"za" * 12 + b"\x00a" * 12),
]


@pytest.mark.parametrize("name, tokens, word", AMBIGUOUS_RANK_FILES, ids=[case[0] for case in AMBIGUOUS_RANK_FILES])
def test_long_words_merge_by_their_bytes_where_ids_are_ambiguous(tmp_path, name, tokens, word):
    # The whole text is one pre-token.
    tok = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "ambiguous.tiktoken", tokens), pattern=r"[\s\S]+")
    assert len(word) > 32
    assert tok.encode(word) == rank_merge_reference(tokens, word)
