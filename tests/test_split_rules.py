"""The preset split rules against tiktoken 0.14 on the real vocabularies: real text of
every kind, every code point in a few contexts, the "auto" choice by file name, the other
known spellings of the presets' regexes, and the gpt2 preset against HF tokenizers."""

import pytest

from conftest import SYNTHETIC_ASCII, byte_vocab, vocab_path, write_tiktoken
from corpus import english_prose, non_english, source_code
from subjects import registry_pattern
from vellum_core import BPETokenizer

tiktoken = pytest.importorskip("tiktoken")
from tiktoken.load import load_tiktoken_bpe  # noqa: E402

# Rank file -> the preset tiktoken's registry gives it.
RANK_FILES = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]
# One vocabulary per rule set, for the code point walk.
RULE_SETS = ["r50k_base", "cl100k_base", "o200k_base"]

EMOJI_AND_MARKS = (
    "\U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466 family, \U0001f3f3\ufe0f\u200d\U0001f308 flag, "
    "\u270b\U0001f3fd hand, \U0001f1eb\U0001f1f7 FR, 1\ufe0f\u20e3 keycap\n"
    "e\u0301te\u0301 E\u0301TE\u0301 \u0301\u0301lone marks, a\u0308\u0304b, Z\u0351\u0306\u0330a\u0358l\u036fgo\u0489\n"
    "\u0928\u092e\u0938\u094d\u0924\u0947 \u0915\u094d\u0937\u093f \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35"
)
CASES_AND_SPACES = (
    "it's IT'S It'S don't DON'T we've WE'VE they're THEY'RE I'm I'M you'll YOU'LL he'd HE'D "
    "'s 'S 'sa 'Sa 'LLa '\u017f '\u017fa x'\u017f X'\u017f '\u212a '\u212aa ''s \u01c5ungla \u02b0ello ABC\u02b0def ABC\u02b0 HELLOworld\n"
    "\u3000\u3000a \u00a0b \u0085c \u2028d \u2029\u2029 \u1680x \u202f\u205f y\u3000\n"
    "digits 1 22 333 4444 55555 666666 7777777 \u0661\u0662\u0663\u0664 \u00b2\u00b3 \u2167\u2168 \uff11\uff12\uff13\uff14\n"
    "path/to/file //\n// !!\r\n\r\n  \t \r\n trailing  \n\n  "
)


def _cut(text, size):
    return text.encode()[:size].decode(errors="ignore")


@pytest.fixture(scope="module")
def texts():
    prose = _cut(english_prose().text, 300_000)
    code = _cut(source_code().text, 300_000)
    return {
        "prose": prose,
        "code": code,
        "crlf": prose[:50_000].replace("\n", "\r\n"),
        "whitespace": SYNTHETIC_ASCII + " " * 300 + "\t\n" * 40 + "x \n \n \r\r\n\n  y" + "\n" * 50 + "  ",
        "non_english": non_english(40_000).text,
        "emoji_and_marks": EMOJI_AND_MARKS * 20,
        "cases_and_spaces": CASES_AND_SPACES * 20,
    }


def peer_for(name, pat_str=None):
    ranks = load_tiktoken_bpe(vocab_path(f"{name}.tiktoken"))
    return tiktoken.Encoding(name, pat_str=pat_str or registry_pattern(name), mergeable_ranks=ranks, special_tokens={})


@pytest.fixture(scope="module")
def peers():
    return {name: peer_for(name) for name in RANK_FILES}


@pytest.fixture(scope="module")
def presets():
    return {name: BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern=name) for name in RANK_FILES}


def first_difference(ours, peer, text):
    """The first line on which the two differ, for a readable failure."""
    for line in text.splitlines(keepends=True):
        if ours.encode(line) != peer.encode_ordinary(line):
            return line
    return None


@pytest.mark.bulk
@pytest.mark.parametrize("name", RANK_FILES)
@pytest.mark.parametrize(
    "kind", ["prose", "code", "crlf", "whitespace", "non_english", "emoji_and_marks", "cases_and_spaces"]
)
def test_presets_match_tiktoken(name, kind, texts, peers, presets):
    text = texts[kind]
    ours, peer = presets[name], peers[name]
    expected = peer.encode_ordinary(text)
    got = ours.encode(text)
    assert got == expected, repr(first_difference(ours, peer, text))
    assert ours.count(text) == len(expected)
    assert ours.decode(got) == text


def every_code_point():
    """Every assigned code point and its unassigned neighbours: planes 0 to 3 and 14 whole
    (without surrogates), and the ends of the private-use planes 15 and 16. Planes 4 to
    13 hold nothing in Unicode 16."""
    ranges = [range(0, 0xD800), range(0xE000, 0x40000), range(0xE0000, 0xF0000)]
    ranges += [range(0xF0000, 0xF0100), range(0xFFF00, 0x100100), range(0x10FF00, 0x110000)]
    return [chr(cp) for block in ranges for cp in block]


def boundary_ranks():
    """Every byte, and every pair of bytes of which one is ASCII.

    With the real vocabularies a rare character usually gets the same ids whether or not
    it is split from its neighbour, since no token spans the two. Here the ASCII byte
    beside a character merges with the character's first or last byte exactly when both
    are in one piece, so the ids show every cut.
    """
    ranks = {bytes([b]): b for b in range(256)}
    for a in range(128):
        for b in range(256):
            for pair in (bytes([a, b]), bytes([b, a])):
                ranks.setdefault(pair, len(ranks))
    return ranks


@pytest.fixture(scope="module")
def boundary_vocab(tmp_path_factory):
    ranks = boundary_ranks()
    path = write_tiktoken(tmp_path_factory.mktemp("boundary") / "boundary.tiktoken", ranks)
    return path, ranks


# Each code point in one context; the contexts are joined by a line break.
CONTEXTS = {
    "after a letter": "a{}",
    "after a space": " {}",
    "between digits": "1{}1",
    "before a letter": "{}a",
    "between an apostrophe and a letter": "'{}a",
    "after a letter and an apostrophe": "x'{}",
}


@pytest.mark.bulk
@pytest.mark.parametrize("name", RULE_SETS)
@pytest.mark.parametrize("context", list(CONTEXTS))
def test_every_code_point_in_context_matches_tiktoken(name, context, boundary_vocab):
    path, ranks = boundary_vocab
    ours = BPETokenizer.from_tiktoken_file(path, pattern=name)
    peer = tiktoken.Encoding(name, pat_str=registry_pattern(name), mergeable_ranks=ranks, special_tokens={})
    form = CONTEXTS[context]
    chars = every_code_point()
    text = "\n".join(form.format(c) for c in chars)
    expected = peer.encode_ordinary(text)
    got = ours.encode(text)
    if got != expected:
        # Narrow down to the code points that differ, in the first block that does.
        def differs(sample):
            return ours.encode(sample) != peer.encode_ordinary(sample)

        for start in range(0, len(chars), 4096):
            block = chars[start : start + 4096]
            if differs("\n".join(form.format(c) for c in block)):
                bad = [hex(ord(c)) for c in block if differs(form.format(c))]
                pytest.fail(f"differs for {bad[:20]}")
        pytest.fail("differs only on the whole text")
    assert ours.decode(got) == text


@pytest.mark.parametrize("name", RANK_FILES)
def test_auto_picks_the_preset_named_by_the_file(name, texts, presets):
    auto = BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern="auto")
    text = texts["cases_and_spaces"] + texts["non_english"][:20_000]
    assert auto.encode(text) == presets[name].encode(text)


def test_auto_with_an_unknown_file_name_lists_the_presets(tmp_path):
    path = write_tiktoken(tmp_path / "mine.tiktoken", byte_vocab())
    with pytest.raises(ValueError, match="cl100k_base, gpt2, o200k_base, p50k_base, r50k_base"):
        BPETokenizer.from_tiktoken_file(path, pattern="auto")


def json_split_regex(file_name):
    import json

    with open(vocab_path(file_name), encoding="utf-8") as stream:
        pre_tokenizer = json.load(stream)["pre_tokenizer"]
    (split,) = [step for step in pre_tokenizer["pretokenizers"] if step["type"] == "Split"]
    return split["pattern"]["Regex"]


HF_BYTE_LEVEL_REGEX = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


@pytest.mark.parametrize(
    "name, spelling",
    [
        ("cl100k_base", lambda: json_split_regex("cl100k-tokenizer.json")),
        ("o200k_base", lambda: json_split_regex("o200k-tokenizer.json")),
        ("r50k_base", lambda: HF_BYTE_LEVEL_REGEX),
        ("r50k_base", lambda: r"""'s|'t|'re|'ve|'m|'ll|'d| ?[\p{L}]+| ?[\p{N}]+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""),
        ("r50k_base", lambda: r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""),
    ],
)
def test_known_spellings_run_on_the_preset_and_split_like_tiktoken(name, spelling, texts, presets):
    regex = spelling()
    # Without a preset for it, a regex would need the regex engine, which the loader
    # refuses today: loading at all shows that the spelling maps to a preset.
    ours = BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern=regex)
    peer = peer_for(name, pat_str=regex)
    for kind in ["prose", "code", "crlf", "whitespace", "non_english", "emoji_and_marks", "cases_and_spaces"]:
        text = texts[kind]
        expected = peer.encode_ordinary(text)
        assert ours.encode(text) == expected, kind
        assert presets[name].encode(text) == expected, kind


@pytest.mark.parametrize("name", ["gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json"])
def test_gpt2_preset_on_tokenizer_json_matches_huggingface(name, texts):
    tokenizers = pytest.importorskip("tokenizers")
    path = vocab_path(name)
    peer = tokenizers.Tokenizer.from_file(path)
    ours = BPETokenizer.from_hf_json(path, pattern="gpt2")
    for kind, text in texts.items():
        text = text.replace("<|endoftext|>", "")
        expected = peer.encode(text, add_special_tokens=False).ids
        got = ours.encode(text)
        assert got == expected, kind
        assert ours.decode(got) == text
