"""The two BPE vocabulary loaders: tiktoken rank files and tokenizer.json documents."""

import json

import pytest

from conftest import write_hf_json, write_tiktoken
from vellum_core import BPETokenizer


def load_rank_file(tmp_path, content: bytes) -> BPETokenizer:
    path = tmp_path / "v.tiktoken"
    path.write_bytes(content)
    return BPETokenizer.from_tiktoken_file(str(path))


# (file content, token bytes, id that encode gives it, ids that decode to it)
RANK_FILES = [
    (b"SGk= 5\nIQ== 7\n", b"Hi", 5, [5]),
    (b"SGk 5", b"Hi", 5, [5]),  # unpadded, last line without LF
    (b"SGk= extra 5\n", b"Hi", 5, [5]),  # split at the last space, decoding stops at the first
    (b"SGk= 5\r\nIQ== 7\r\n", b"Hi", 5, [5]),  # CR stays after the digits and is ignored
    (b"SGk= +5\n", b"Hi", 5, [5]),
    (b"SGk= -3\n", b"Hi", -3, [-3]),
    (b"SGk= 12abc\n", b"Hi", 12, [12]),
    (b"SGk= \t 9\n", b"Hi", 9, [9]),  # white space before the digits
    (b"SGk=\t5\nSGk= 6\n\n", b"Hi", 6, [6]),  # a line without a space is skipped
    (b"SGk= 3\nSGk= 8\n", b"Hi", 8, [3, 8]),  # last line wins in vocab, both ids decode
    (b"SG-k 4\n", b"H", 4, [4]),  # URL-safe characters end the decoding
]


@pytest.mark.parametrize("content, token, token_id, decoding_ids", RANK_FILES)
def test_rank_file_lines(tmp_path, content, token, token_id, decoding_ids):
    tokenizer = load_rank_file(tmp_path, content)
    assert tokenizer.is_loaded()
    assert tokenizer.encode(token) == [token_id]
    for i in decoding_ids:
        assert tokenizer.decode([i]) == token.decode()


def test_rank_file_shared_rank_keeps_the_last_token(tmp_path):
    tokenizer = load_rank_file(tmp_path, b"YQ== 1\nYg== 1\n")
    assert tokenizer.encode("a") == [1] and tokenizer.encode("b") == [1]
    assert tokenizer.decode([1]) == "b"


def test_rank_file_empty_token(tmp_path):
    tokenizer = load_rank_file(tmp_path, b" 9\n")
    assert tokenizer.is_loaded() and tokenizer.decode([9]) == ""


@pytest.mark.parametrize(
    "content, error, message",
    [
        (b"", RuntimeError, "tiktoken file loaded but vocab is empty."),
        (b"\n\n\nnospace\n", RuntimeError, "tiktoken file loaded but vocab is empty."),
        (b"SGk= 5 \n", ValueError, "stoi"),  # the empty rank field after the last space
        (b"SGk= abc\n", ValueError, "stoi"),
        (b"SGk= 2147483648\n", IndexError, "stoi"),
        (b"SGk= -2147483649\n", IndexError, "stoi"),
        (b"SGk= 99999999999999999999999\n", IndexError, "stoi"),
        (b"SGk= 5\nIQ== x\n", ValueError, "stoi"),  # one bad line fails the whole load
    ],
)
def test_rank_file_errors(tmp_path, content, error, message):
    with pytest.raises(error, match="^" + message.replace(".", r"\.") + "$"):
        load_rank_file(tmp_path, content)


def test_rank_file_merges_by_its_ranks(tmp_path):
    # 'hello world' costs two ids, not eleven: the rank file's tokens are its merges.
    tokens = [b"h", b"e", b"l", b"o", b" ", b"w", b"r", b"d", b"he", b"ll", b"hell", b"hello", b" w", b"or", b" wor", b" world", b"ld"]
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", {t: i for i, t in enumerate(tokens)}))
    assert tokenizer.encode("hello world") == [11, 15]
    # Not a whole token: merge the pair that joins into the lowest rank, leftmost on ties.
    assert tokenizer.encode("hellhe") == [10, 8]
    assert tokenizer.encode("wlld") == [5, 9, 7]
    assert tokenizer.count("hello world") == 2


def test_missing_files_and_paths_that_name_no_file(tmp_path):
    real = tmp_path / "real"
    real.write_bytes(b"SGk= 5\n")
    # (path, as the message shows it): a NUL byte names no file, and bytes that are not
    # UTF-8 are escaped so that the message is text.
    cases = [
        (str(tmp_path / "missing"), str(tmp_path / "missing")),
        (str(real) + "\0ignored", str(real) + "\\x00ignored"),
        (str(real).encode() + b"\0", str(real) + "\\x00"),
        (str(tmp_path).encode() + b"/caf\xe9", str(tmp_path) + "/caf\\xE9"),
        (str(tmp_path) + "/caf\u00e9", str(tmp_path) + "/caf\u00e9"),
    ]
    for path, shown in cases:
        for load, kind in [
            (BPETokenizer.from_tiktoken_file, "tiktoken file"),
            (BPETokenizer.from_hf_json, "tokenizer.json"),
        ]:
            with pytest.raises(RuntimeError) as raised:
                load(path)
            assert str(raised.value) == f"Cannot open {kind}: {shown}"


def load_json(tmp_path, document) -> BPETokenizer:
    path = tmp_path / "tokenizer.json"
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    return BPETokenizer.from_hf_json(str(path))


def test_tokenizer_json_vocab_and_merges(tmp_path):
    tokenizer = load_json(tmp_path, {"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})
    assert tokenizer.encode("ab") == [2] and tokenizer.decode([0, 1, 2]) == "abab"


# (vocab, merges, text, ids): ranks are positions, with skipped elements using one up.
JSON_MERGES = [
    ({"a": 1, "b": 2, "c": 3, "ab": 4, "bc": 5}, ["a b", "xyz", "b c"], "abc", [4, 3]),
    ({"a": 1, "b": 2, "c": 3, "ab": 4, "bc": 5}, ["b c", "a b", "b c"], "abc", [4, 3]),  # later rank wins
    ({"a": 1, "b c": 2, "ab c": 3}, ["a b c"], "ab c", [1, 0, 0, 0]),  # pair ('a', 'b c')
    ({" ": 1, "b": 2, " b": 3}, ["  b"], " b", [1, 2]),  # pair ('', ' b'): never occurs
    ({"a": 1, "b": 2, "ab": 3}, [["a", "b"]], "ab", [3]),  # the newer pair format
    ({"a": 1, "b": 2, "ab": 3}, {"x": "a b"}, "ab", [3]),  # an object gives its values
    ({"a": 1, "b": 2, "ab": 3}, "a b", "ab", [3]),  # a single value gives itself
    ({"a": 1, "b": 2, "ab": 3}, None, "ab", [1, 2]),
]


@pytest.mark.parametrize("vocab, merges, text, ids", JSON_MERGES)
def test_tokenizer_json_merges(tmp_path, vocab, merges, text, ids):
    tokenizer = load_json(tmp_path, {"model": {"vocab": vocab, "merges": merges}})
    assert tokenizer.encode(text) == ids


@pytest.mark.parametrize(
    "vocab, text, ids, decoded",
    [
        ({"x": 5.9, "y": True}, "xy", [5, 1], {5: "x", 1: "y"}),
        ({"b": 1, "a": 1}, "ab", [1, 1], {1: "b"}),  # the name that sorts last keeps the id
        ([5, 6], "01", [5, 6], {5: "0", 6: "1"}),  # an array gives positions as tokens
    ],
)
def test_tokenizer_json_vocab_shapes(tmp_path, vocab, text, ids, decoded):
    tokenizer = load_json(tmp_path, {"model": {"vocab": vocab}})
    assert tokenizer.encode(text) == ids
    for token_id, token in decoded.items():
        assert tokenizer.decode([token_id]) == token


def test_tokenizer_json_duplicate_member_and_trailing_text(tmp_path):
    tokenizer = load_json(tmp_path, '{"model": {"vocab": {"a": 1, "a": 2}}} trailing {garbage')
    assert tokenizer.encode("a") == [2]


@pytest.mark.parametrize(
    "document, error, message",
    [
        ({"model": {"vocab": {}}}, RuntimeError, r"^tokenizer\.json loaded but vocab is empty\.$"),
        ({"other": 1}, RuntimeError, r"^tokenizer\.json loaded but vocab is empty\.$"),
        ([1, 2], RuntimeError, r"^tokenizer\.json loaded but vocab is empty\.$"),
        ({"model": "BPE"}, RuntimeError, r"^tokenizer\.json loaded but vocab is empty\.$"),
        ({"model": {"merges": ["a b"]}}, RuntimeError, r"^tokenizer\.json loaded but vocab is empty\.$"),
        ({"model": {"vocab": {"a": "5"}}}, RuntimeError, r"type must be number, but is string"),
        ({"model": {"vocab": {"a": None}}}, RuntimeError, r"type must be number, but is null"),
        ({"model": {"vocab": {"a": 1}, "merges": [5]}}, RuntimeError, r"type must be string, but is number"),
        ({"model": {"vocab": {"a": 1}, "merges": ["a b", ["a"]]}}, RuntimeError, r"^tokenizer\.json merge at position 1 "),
        ({"model": {"vocab": {"a": 1}, "merges": [["a", 1]]}}, RuntimeError, r"^tokenizer\.json merge at position 0 "),
        ({"model": {"vocab": {"a": 1}, "merges": [["a", "b", "c"]]}}, RuntimeError, r"merge at position 0 "),
        ("", RuntimeError, r"^JSON parse error: \[json\.exception\.parse_error\.101\]"),
        ('{"model": /* no */ {}}', RuntimeError, r"^JSON parse error: "),
        ('{"model": {"vocab": {"a": 1}', RuntimeError, r"^JSON parse error: "),
    ],
)
def test_tokenizer_json_errors(tmp_path, document, error, message):
    with pytest.raises(error, match=message):
        load_json(tmp_path, document)


BYTE_LEVEL_DECLARATIONS = [
    {"pre_tokenizer": {"type": "ByteLevel"}},
    {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split"}, {"type": "ByteLevel"}]}},
    {"decoder": {"type": "ByteLevel"}},
    {"decoder": {"type": "Sequence", "decoders": [{"type": "ByteLevel"}]}},
]


@pytest.mark.parametrize("declaration", BYTE_LEVEL_DECLARATIONS)
def test_byte_level_files_store_raw_bytes(tmp_path, declaration):
    vocab = {"\u0120": 0, "w": 1, "o": 2, "\u0120w": 3, "\u0120wo": 4, "\u010a": 5, "\u00e9": 6, "\u00c3\u00a9": 7, "\u4e2d": 8}
    path = write_hf_json(tmp_path / "t.json", vocab, ["\u0120 w", "\u0120w o", "\u00c3 \u00a9"], **declaration)
    tokenizer = BPETokenizer.from_hf_json(path)
    assert tokenizer.encode(" wo") == [4]
    assert tokenizer.decode([4, 5]) == " wo\n"
    assert tokenizer.encode("\u00e9") == [7]  # the two UTF-8 bytes, each spelled as itself
    with pytest.raises(UnicodeDecodeError):
        tokenizer.decode([6])  # the single byte 0xE9
    assert tokenizer.decode([8]) == "\u4e2d"  # outside the alphabet: kept as written


def test_files_without_byte_level_keep_tokens_as_written(tmp_path):
    path = write_hf_json(tmp_path / "t.json", {"\u0120": 0, " ": 1}, [], pre_tokenizer={"type": "Whitespace"})
    tokenizer = BPETokenizer.from_hf_json(path)
    assert tokenizer.encode(" ") == [1]
    assert tokenizer.decode([0]) == "\u0120"
