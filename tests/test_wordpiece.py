"""WordPieceTokenizer: vocab.txt loading by line number, whitespace words, greedy
longest-match-first cutting with "##" pieces, the fixed unknown id, decoding."""

import pathlib
import random
import sysconfig

import pytest

from conftest import vocab_path, write_bytes
from subjects import hf_wordpiece
from vellum_core import WordPieceTokenizer

UNK = 100
SIX_SPACES = "\t\n\x0b\x0c\r "

# Zero-based line numbers are the ids; line 6 is empty.
EXAMPLE_LINES = ["the", "un", "##aff", "##able", "##a", "hello", "", ","]


def write_vocab(tmp_path, content: bytes, name: str = "vocab.txt") -> str:
    return write_bytes(tmp_path / name, content)


@pytest.fixture
def example(tmp_path):
    return WordPieceTokenizer(write_vocab(tmp_path, "\n".join(EXAMPLE_LINES).encode() + b"\n"))


@pytest.mark.parametrize(
    "text, ids",
    [
        ("unaffable hello", [1, 2, 3, 5]),
        ("hello,", [UNK]),  # only ',' exists, never '##,'
        ("\tunaffable\n\nhello\n", [1, 2, 3, 5]),
        ("", []),
        (SIX_SPACES * 2, []),
        ("unaffable,", [UNK]),  # a later position fails: the pieces before it are dropped
        ("hello, un,", [UNK, UNK]),
        ("##aff", [2]),  # position 0 is looked up as it stands
        ("Hello HELLO", [UNK, UNK]),
        ("unaff unaffa", [1, 2, 1, 2, 4]),
        (", the", [7, 0]),
        ("un\x1chello un\x00hello un\u00a0hello un\u3000hello", [UNK] * 4),  # none of these split
    ],
)
def test_example_vocabulary_encode_and_count(example, text, ids):
    assert example.encode(text) == ids
    assert example.count(text) == len(ids)


@pytest.mark.parametrize(
    "ids, text",
    [
        ([1, 2, 3, 5], "unaffable hello"),
        ([2], "aff"),  # a continuation piece first has nothing in front
        ([6, 99, 1], "un"),  # an empty line and a line past the end are skipped
        ([UNK], ""),  # this file has no line 100
        ([-1, 7, 2**31 - 1, 0], ", the"),
        ([5, 7, 4, 4], "hello ,aa"),
        ([], ""),
    ],
)
def test_example_vocabulary_decode(example, ids, text):
    assert example.decode(ids) == text


@pytest.mark.parametrize("space", list(SIX_SPACES))
def test_each_ascii_space_separates_words_alike(example, space):
    assert example.encode(f"{space}un{space}{space}hello{space}") == example.encode("un hello") == [1, 5]


# Each case: the file's bytes, texts with the ids they encode to, ids with their decoding.
LOADING_CASES = {
    "crlf_tokens_keep_their_cr": (
        b"un\r\nhello\r\nx",
        [("un", [UNK]), ("hello", [UNK]), ("x", [2])],
        [([0, 1], "un\r hello\r"), ([2], "x")],
    ),
    "repeated_token_takes_its_last_line": (
        b"a\nb\nc\nrep\nd\ne\nf\ng\nh\nrep\n",
        [("rep", [9]), ("c", [2])],
        [([3], "rep"), ([9], "rep")],
    ),
    "final_lf_starts_no_line_and_blank_lines_keep_numbers": (
        b"\n\nx\n\ny\n",
        [("x y", [2, 4])],
        [([0, 1, 3, 5, 2], "x")],
    ),
    "token_with_space_loads_but_never_matches": (
        b"a b\na\n##b\nb",
        [("a b", [1, 3]), ("ab", [1, 2])],
        [([0], "a b")],
    ),
    "hash_tokens_decode": (
        b"un\n##\n###\n",
        [("##", [1]), ("###", [2]), ("un###", [0, 2, 2, 2]), ("un##", [0, 2, 2])],
        [([0, 1], "un ##"), ([0, 2], "un#"), ([1, 0], "## un")],
    ),
    "no_continuation_tokens": (
        b"un\nunaff\n",
        [("unaff", [1]), ("una", [UNK]), ("un", [0])],
        [],
    ),
    "own_unknown_token_elsewhere_changes_nothing": (
        b"[UNK]\nun\n",
        [("zz un", [UNK, 1]), ("[UNK]", [0])],
        [([UNK, 1], "un")],
    ),
    "bom_and_spaces_belong_to_tokens": (
        b"\xef\xbb\xbfthe\n\tx\ny \ny\n",
        [("the", [UNK]), ("x", [UNK]), ("y", [3])],
        [([0], "\ufeffthe"), ([1, 2], "\tx y ")],
    ),
    "cuts_fall_on_bytes_not_characters": (
        b"\xc3\n##\xa9\n##\xc3\xa9\nx\n",
        [("\u00e9", [0, 1]), ("x\u00e9", [3, 2])],
        [([0, 1], "\u00e9")],
    ),
}


@pytest.mark.parametrize("content, encodings, decodings", LOADING_CASES.values(), ids=LOADING_CASES.keys())
def test_loading_edge_cases(tmp_path, content, encodings, decodings):
    tokenizer = WordPieceTokenizer(write_vocab(tmp_path, content))
    for text, ids in encodings:
        assert tokenizer.encode(text) == ids, text
        assert tokenizer.count(text) == len(ids), text
    for ids, text in decodings:
        assert tokenizer.decode(ids) == text, ids


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda tmp: write_vocab(tmp, b""), "vocab.txt is empty: "),
        (lambda tmp: write_vocab(tmp, b"\n\n\n", "tokens.list"), "vocab.txt is empty: "),
        (lambda tmp: str(tmp), "vocab.txt is empty: "),  # a directory opens but reads nothing
        (lambda tmp: str(tmp / "missing.txt"), "Cannot open vocab.txt: "),
        (lambda tmp: write_vocab(tmp, b"un\n") + "\x00ignored", "Cannot open vocab.txt: "),
    ],
    ids=["zero_bytes", "line_feeds_only", "directory", "missing", "nul_in_path"],
)
def test_load_failures_name_the_path_as_given(tmp_path, make_path, message):
    path = make_path(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        WordPieceTokenizer(path)
    # A NUL byte, which would cut the message short, is shown escaped.
    assert str(raised.value) == message + path.replace("\x00", "\\x00")


def reference_encode(lines: list[bytes], text: bytes) -> list[int]:
    """Every candidate from the longest down, one lookup each."""
    vocab = {line: i for i, line in enumerate(lines) if line}
    ids = []
    for word in text.split():
        pieces, start = [], 0
        while start < len(word):
            for end in range(len(word), start, -1):
                candidate = (b"##" if start else b"") + word[start:end]
                if candidate in vocab:
                    pieces.append(vocab[candidate])
                    start = end
                    break
            else:
                pieces = [UNK]
                break
        ids += pieces
    return ids


@pytest.mark.parametrize("seed", range(4))
def test_longest_match_agrees_with_trying_every_candidate(tmp_path, seed):
    rng = random.Random(seed)

    def piece(max_length):
        return "".join(rng.choice("ab#") for _ in range(rng.randint(1, max_length)))

    lines = [("##" if rng.random() < 0.5 else "") + piece(5) for _ in range(150)]
    lines += [""] * 3 + ["a", "##a", "##b"] * (seed % 2)
    rng.shuffle(lines)
    tokenizer = WordPieceTokenizer(write_vocab(tmp_path, "\n".join(lines).encode()))
    encoded = [line.encode() for line in lines]
    for _ in range(200):
        text = " ".join(piece(14) for _ in range(rng.randint(0, 4)))
        ids = tokenizer.encode(text)
        assert ids == reference_encode(encoded, text.encode()), text
        assert tokenizer.count(text) == len(ids)


def test_tokens_longer_than_the_trie_holds_still_match_longest_first(tmp_path):
    # Tokens of some hundreds of bytes are matched without the trie; each must still win
    # over the shorter pieces the trie finds, and lose to nothing shorter.
    lines = [b"a" * 300, b"a" * 257, b"a", b"##a", b"##" + b"b" * 400, b"b", b"##b", b"##" + b"a" * 280, b"c" * 600]
    tokenizer = WordPieceTokenizer(write_vocab(tmp_path, b"\n".join(lines)))
    for text in [b"a" * 300, b"a" * 301, b"a" * 900, b"a" * 256 + b"b" * 401, b"a" + b"b" * 400, b"c" * 600, b"c" * 601, b"c" * 599]:
        assert tokenizer.encode(text) == reference_encode(lines, text), text[:10]


# ---- parity with HuggingFace tokenizers on the real vocabulary -------------------------


@pytest.fixture(scope="module")
def real_vocab():
    return vocab_path("wordpiece-vocab.txt")


@pytest.fixture(scope="module")
def hf(real_vocab):
    pytest.importorskip("tokenizers")
    peer = hf_wordpiece(real_vocab)
    # The peer gives its unknown token's own id; this vocabulary holds it on line 100.
    assert peer.token_to_id("[UNK]") == UNK
    return peer


@pytest.fixture(scope="module")
def ours(real_vocab):
    return WordPieceTokenizer(real_vocab)


def ascii_only(text: str) -> str:
    return "".join(c for c in text if c < "\x80")


def corpus_files() -> list[pathlib.Path]:
    licences = sorted(pathlib.Path("/usr/share/common-licenses").glob("*"))
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    sources = [stdlib / name for name in ("textwrap.py", "json/decoder.py", "difflib.py", "argparse.py", "string.py")]
    return [path for path in licences + sources if path.is_file() and not path.is_symlink()]


CORPUS = corpus_files()


@pytest.mark.skipif(not CORPUS, reason="no licence texts or Python sources on this machine")
@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
@pytest.mark.parametrize("case", ["as_written", "lower"])
def test_parity_with_hf_wordpiece(ours, hf, path, case):
    text = ascii_only(path.read_text(errors="replace"))
    if case == "lower":
        text = text.lower()
    expected = hf.encode(text).ids
    assert ours.encode(text) == expected
    assert ours.count(text) == len(expected)


def test_parity_with_hf_on_ascii_controls_and_symbols(ours, hf):
    text = "".join(chr(c) for c in range(128)) * 3 + " a\x00b c\x1fd e\x7ff ##x ### #"
    assert ours.encode(text) == hf.encode(text).ids


def hf_long_word(hf, word: str, longest_token: int, window: int = 600) -> list[int]:
    """The peer's cut of one long word, in overlapping windows.

    The peer tries every length at each position, so a whole long word would take it
    hours. A piece never spans more than `longest_token` bytes, so the cut at a position
    at least that far from the end of a window is the cut in the whole word; a window
    after the first is fed with "##" in front so that its first position is looked up
    as a continuation, as it is in the word.
    """
    ids, start = [], 0
    while start < len(word):
        chunk = word[start : start + window]
        last = start + len(chunk) == len(word)
        prefix = "##" if start else ""
        encoding = hf.encode(prefix + chunk)
        assert encoding.ids != [UNK], "the long word must be one the vocabulary can cut"
        next_start = len(word)
        for piece_id, (offset, _) in zip(encoding.ids, encoding.offsets):
            position = start + max(offset - len(prefix), 0)
            if not last and position >= start + len(chunk) - longest_token:
                next_start = position
                break
            ids.append(piece_id)
        start = next_start
    return ids


@pytest.mark.bulk
def test_long_word_without_spaces_matches_hf(ours, hf, real_vocab):
    longest_token = max(len(line) for line in open(real_vocab, "rb").read().split(b"\n"))
    prose = ascii_only(" ".join(path.read_text(errors="replace") for path in CORPUS)).lower()
    word = "".join(prose.split())
    while len(word) < 100_000:
        word += word + "qx"
    word = word[:100_000]
    expected = hf_long_word(hf, word, longest_token)
    assert ours.encode(word) == expected
    assert ours.encode("  " + word + "\n" + word) == expected + expected
