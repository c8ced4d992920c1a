"""Regular-expression patterns (not presets) run by PCRE2 with tiktoken's meaning.

The strongest check is parity: a tiktoken Encoding built with the same pat_str over the
same real vocabulary must give the same ids. Where tiktoken drops the text between two
matches and this library keeps it, the comparison uses a second pattern that matches
those gaps explicitly."""

import concurrent.futures

import pytest
import tiktoken
from tiktoken.load import load_tiktoken_bpe

import samples
import subjects
import vellum_core
from conftest import vocab_path
from test_hostile_inputs import run_child

MiB = 1 << 20

# The cl100k rules with a plain digit class: not a preset, so it runs on PCRE2.
PLAIN_DIGITS = subjects.plain_digits_pattern()


@pytest.fixture(scope="module")
def ranks():
    return load_tiktoken_bpe(vocab_path("cl100k_base.tiktoken"))


def peer(ranks, pattern: str) -> tiktoken.Encoding:
    return tiktoken.Encoding("peer", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})


def ours(pattern: str) -> vellum_core.BPETokenizer:
    return vellum_core.BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"), pattern=pattern)


@pytest.fixture(scope="module")
def plain_digits():
    return ours(PLAIN_DIGITS)


@pytest.mark.parametrize("name", samples.NAMES)
def test_non_preset_pattern_equals_tiktoken(ranks, plain_digits, name):
    text = samples.texts()[name]
    assert plain_digits.encode(text) == peer(ranks, PLAIN_DIGITS).encode_ordinary(text)


# (pattern, a pattern whose matches are the same pieces with the gaps matched too).
GAP_CASES = [
    ("[a-z]+", "[a-z]+|[^a-z]+"),
    (r"\p{Lu}\p{Ll}*", r"\p{Lu}\p{Ll}*|[^\p{Lu}]+"),
    ("x*", "x+|(?s:.)"),  # an empty match moves on by one character, which becomes a piece
    (r"(?=\p{L})", r"(?s:.)\P{L}*"),
    (r"\s", r"\s|\S+"),  # \s includes U+0085, which PCRE2's own \s does not
    (r"[^\S\n]+", r"[^\S\n]+|[\S\n]+"),
    (r"[a-z]$", r"[a-z]\z|(?s:.)+?(?=[a-z]\z)|(?s:.)+"),  # $ is the end of the text only
]


@pytest.mark.parametrize(("pattern", "with_gaps"), GAP_CASES, ids=[case[0] for case in GAP_CASES])
def test_text_between_matches_is_a_piece(ranks, pattern, with_gaps):
    tokenizer = ours(pattern)
    expected = peer(ranks, with_gaps)
    for text in ["", "Hello, World! 12", "x", "ab\n", "xy\n\n", "ab\n 12\nxxa 7 99", samples.HAND_MADE["unicode-spaces"],
                 samples.HAND_MADE["emoji"], samples.texts()["english"][:800] + " 2024"]:
        ids = tokenizer.encode(text)
        assert ids == expected.encode_ordinary(text), text
        assert tokenizer.decode(ids) == text


@pytest.mark.parametrize("data", [
    b"ab\xff\xc3 cd\x80",
    b"\xe2\x82 euro \xe2\x82\xac\xed\xa0\x80 surrogate \xf4\x90\x80\x80 above",
    b"\xc0\xaf overlong \xf0\x9f\x98 cut" + bytes(range(0x80, 0x100)),
])
def test_invalid_utf8_bytes_are_kept(ranks, plain_digits, data):
    ids = plain_digits.encode(data)
    assert peer(ranks, PLAIN_DIGITS).decode_bytes(ids) == data


BAD_PATTERNS = [
    ("ab(", "missing closing parenthesis", 3),
    ("[a-", "missing terminating ]", 3),
    ("a{2,1}", "numbers out of order", 5),
    (r"\p{NotAProperty}", "unknown property", 16),
    (r"\s\S(", "missing closing parenthesis", 5),  # offsets count in the pattern as given
]


@pytest.mark.parametrize(("pattern", "message", "offset"), BAD_PATTERNS, ids=[case[0] for case in BAD_PATTERNS])
def test_pattern_that_does_not_compile_is_value_error(pattern, message, offset):
    with pytest.raises(ValueError, match=rf"{message}.* at offset {offset}$"):
        ours(pattern)


def test_runaway_backtracking_is_runtime_error():
    tokenizer = ours("(a+)+$")
    with pytest.raises(RuntimeError, match="match limit"):
        tokenizer.encode("a" * 5000 + "b")
    assert tokenizer.encode("aaaa") == ours("(?:a+)+$").encode("aaaa")  # still usable afterwards


def test_one_tokenizer_in_several_threads(plain_digits):
    texts = [samples.texts()[name] for name in samples.NAMES] * 4
    expected = [plain_digits.encode(text) for text in texts]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(plain_digits.encode, texts)) == expected


LONG_INPUTS = {
    "letter": "'a' * (10 * MiB)",
    "spaces": "' ' * (10 * MiB)",
    "digits": "'7' * (10 * MiB)",
    "cr-lf": "'\\r\\n' * (5 * MiB)",
}


@pytest.mark.bulk
@pytest.mark.parametrize("name", sorted(LONG_INPUTS))
def test_long_input_round_trips(name):
    names = {"path": vocab_path("cl100k_base.tiktoken"), "pattern": PLAIN_DIGITS}
    expression = (
        "(lambda t, text: t.decode(t.encode(text)) == text)"
        f"(BPETokenizer.from_tiktoken_file(path, pattern=pattern), {LONG_INPUTS[name]})"
    )
    assert run_child(names, expression) == {"value": True}
