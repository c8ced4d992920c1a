"""tiktoken's surface on BPETokenizer against tiktoken 0.14 itself, on the four real rank
files loaded with their presets: the vocabulary members, encode_ordinary, the decoders
of bytes, offsets and batches with their KeyErrors, decode(errors=...) and
disallowed_special with tiktoken's rule and message."""

import pytest

import samples
from conftest import byte_vocab, write_tiktoken
from test_special_tokens import EOT, EOP, FIM_MIDDLE, FIM_PREFIX, FIM_SUFFIX, TEXTS, peer
from vellum_core import BPETokenizer

ENCODINGS = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]


@pytest.fixture(scope="module", params=ENCODINGS)
def pair(request):
    """(ours, tiktoken's) for one encoding."""
    theirs = peer(request.param)
    ours = BPETokenizer.from_tiktoken_file(theirs_path(request.param), pattern=request.param)
    return ours, theirs


def theirs_path(name):
    from conftest import vocab_path

    return vocab_path(f"{name}.tiktoken")


def all_texts():
    return list(samples.texts().values()) + TEXTS


def outcome(call):
    """A call's result, or its exception's type and arguments, to compare two sides."""
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - the kind of error is what is compared
        return type(error).__name__, error.args


def cut_ids(theirs, text):
    """The ids of `text` and the same list cut at either end: the cuts can fall inside a
    character, so decoding them meets bytes that are not UTF-8."""
    ids = theirs.encode(text, allowed_special="all")
    return [ids, ids[1:], ids[:-1], ids[1:-1], ids[: len(ids) // 2]]


def test_vocabulary_members(pair):
    ours, theirs = pair
    assert ours.n_vocab == theirs.n_vocab
    assert ours.max_token_value == theirs.max_token_value
    assert ours.eot_token == theirs.eot_token
    assert ours.special_tokens_set == theirs.special_tokens_set
    assert ours.token_byte_values() == theirs.token_byte_values()


def test_encode_ordinary_and_its_batch(pair):
    ours, theirs = pair
    texts = all_texts() + ["lone \ud800 surrogate", "a pair \ud83d\ude00 written as two", "\udfff"]
    for text in texts:
        assert ours.encode_ordinary(text) == theirs.encode_ordinary(text), repr(text[:40])
    assert ours.encode_ordinary_batch(texts, num_threads=3) == theirs.encode_ordinary_batch(texts, num_threads=3)


def test_decoders_of_bytes_and_offsets(pair):
    ours, theirs = pair
    for text in all_texts():
        for ids in cut_ids(theirs, text):
            assert ours.decode_bytes(ids) == theirs.decode_bytes(ids)
            assert ours.decode_tokens_bytes(ids) == theirs.decode_tokens_bytes(ids)
            assert outcome(lambda: ours.decode_with_offsets(ids)) == outcome(lambda: theirs.decode_with_offsets(ids))
            for errors in ("strict", "replace", "ignore", "backslashreplace", "surrogateescape"):
                assert outcome(lambda: ours.decode(ids, errors=errors)) == outcome(lambda: theirs.decode(ids, errors=errors))


def test_batch_decoders(pair):
    ours, theirs = pair
    batch = [ids for text in all_texts() for ids in cut_ids(theirs, text)]
    assert ours.decode_bytes_batch(batch, num_threads=3) == theirs.decode_bytes_batch(batch, num_threads=3)
    assert ours.decode_batch(batch) == theirs.decode_batch(batch)
    assert ours.decode_batch(batch, errors="ignore", num_threads=1) == theirs.decode_batch(batch, errors="ignore")
    assert outcome(lambda: ours.decode_batch(batch, errors="strict")) == outcome(lambda: theirs.decode_batch(batch, errors="strict"))


def test_single_tokens_both_ways(pair):
    ours, theirs = pair
    ids = sorted(set(theirs.encode(" ".join(all_texts()), allowed_special="all")))
    for token in ids:
        token_bytes = theirs.decode_single_token_bytes(token)
        assert ours.decode_single_token_bytes(token) == token_bytes
        assert ours.encode_single_token(token_bytes) == theirs.encode_single_token(token_bytes)
    for name in theirs.special_tokens_set:
        assert ours.encode_single_token(name) == theirs.encode_single_token(name)
        assert ours.encode_single_token(name.encode()) == theirs.encode_single_token(name.encode())


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.encode_single_token("qqqqqqqqqqqqqqqq"),
        lambda e: e.encode_single_token(b"\xff\xfe\xfd\xfc\xfb"),
        lambda e: e.decode_single_token_bytes(e.max_token_value + 1),
        lambda e: e.decode_tokens_bytes([1, e.max_token_value + 1]),
        lambda e: e.decode_bytes([1, 2, e.max_token_value + 1, 3]),
        lambda e: e.decode_with_offsets([e.max_token_value + 7]),
        lambda e: e.decode_bytes_batch([[1], [2, e.max_token_value + 2], [e.max_token_value + 3]]),
        lambda e: e.decode_batch([[1], [2, e.max_token_value + 2]]),
    ],
)
def test_key_errors_as_tiktoken_raises_them(pair, call):
    ours, theirs = pair
    expected = outcome(lambda: call(theirs))
    assert expected[0] == "KeyError"
    assert outcome(lambda: call(ours)) == expected


# (allowed_special, disallowed_special): tiktoken's default check, "all" with some tokens
# allowed, named tokens, and a string that is no special token at all.
DISALLOWED_CASES = [
    (set(), "all"),
    ({EOT}, "all"),
    ({EOT, FIM_PREFIX}, "all"),
    ("all", "all"),
    ("all", {FIM_SUFFIX}),
    ({EOT}, {EOT}),
    (set(), [EOP, FIM_MIDDLE]),
    (set(), {"world"}),
    (set(), {""}),
    (set(), ()),
]


@pytest.mark.parametrize("allowed, disallowed", DISALLOWED_CASES)
def test_disallowed_special_as_tiktoken(allowed, disallowed):
    # The four encodings share <|endoftext|>; cl100k_base has the rest of the tokens.
    theirs = peer("cl100k_base")
    ours = BPETokenizer.from_tiktoken_file(theirs_path("cl100k_base"), pattern="cl100k_base")
    options = {"allowed_special": allowed, "disallowed_special": disallowed}
    for text in TEXTS:
        expected = outcome(lambda: theirs.encode(text, **options))
        assert outcome(lambda: ours.encode(text, **options)) == expected, repr(text)
        count = outcome(lambda: ours.count(text, **options))
        assert count == (expected if expected[0] != "ok" else ("ok", len(expected[1])))
    expected = outcome(lambda: theirs.encode_batch(TEXTS, **options))
    assert outcome(lambda: ours.encode_batch(TEXTS, num_threads=3, **options)) == expected
    counted = outcome(lambda: ours.count_batch(TEXTS, **options))
    assert counted == (expected if expected[0] != "ok" else ("ok", [len(ids) for ids in expected[1]]))


def test_disallowed_special_reports_the_first_occurrence_in_a_long_text():
    ours = BPETokenizer.from_tiktoken_file(theirs_path("cl100k_base"), pattern="cl100k_base")
    text = "x" * 100_000 + FIM_MIDDLE + "y" * 10 + EOT
    with pytest.raises(ValueError, match=r"disallowed special token '<\|fim_middle\|>'") as raised:
        ours.encode(text, disallowed_special="all")
    assert raised.value.args == outcome(lambda: peer("cl100k_base").encode(text))[1]
    # The batch reports the first text in order that holds one, whichever thread met it.
    texts = ["plain"] * 50 + [text] + ["z" * 50_000 + EOT]
    with pytest.raises(ValueError, match=r"'<\|fim_middle\|>'"):
        ours.encode_batch(texts, disallowed_special="all", num_threads=4)


@pytest.fixture
def small(tmp_path):
    """Every byte, a two-byte "é" and a three-byte "€" token, and one special token."""
    tokens = byte_vocab() | {"é".encode(): 256, "€".encode(): 257}
    return BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "small.tiktoken", tokens),
                                           special_tokens={"<|end|>": 300})


def test_argument_errors(small):
    for bad in ["al", "<|end|>"]:
        with pytest.raises(TypeError, match="disallowed_special must be"):
            small.encode("x", disallowed_special=bad)
    with pytest.raises(TypeError, match="disallowed_special holds a int"):
        small.count("x", disallowed_special=[1])
    with pytest.raises(TypeError):
        small.decode([1], errors=None)
    # An unknown handler is looked up only when an error needs it, as bytes.decode does.
    assert small.decode([104, 105], errors="no-such-handler") == "hi"
    with pytest.raises(LookupError):
        small.decode([0xE2], errors="no-such-handler")
    with pytest.raises(TypeError):
        small.decode_batch("text")
    with pytest.raises(TypeError, match=r"batch\[1\]"):
        small.decode_bytes_batch([[1], ["a"]])


def test_decode_keeps_its_strict_default_and_skips_ids_without_a_token(small):
    with pytest.raises(UnicodeDecodeError):
        small.decode([0xE2, 0x82])
    assert small.decode([0xE2, 0x82], errors="replace") == "\ufffd"
    assert small.decode([104, 999, 105]) == "hi"
    with pytest.raises(KeyError, match="Invalid token for decoding: 999"):
        small.decode_bytes([104, 999, 105])
    assert small.decode([300]) == "<|end|>"
    assert small.encode("a<|end|>", disallowed_special=()) == small.encode("a<|end|>")


def test_offsets_of_tokens_that_start_inside_a_character(small):
    # "€" split after its first byte: the second token starts inside the character and
    # gets its offset, as tiktoken gives it.
    ids = [97, 0xE2, 0x82, 0xAC, 256, 257, 98]
    assert small.decode_with_offsets(ids) == ("a€é€b", [0, 1, 1, 1, 2, 3, 4])


def test_a_tokenizer_without_a_vocabulary():
    empty = BPETokenizer()
    assert (empty.n_vocab, empty.max_token_value, empty.special_tokens_set) == (0, -1, set())
    assert empty.token_byte_values() == []
    with pytest.raises(KeyError, match="<|endoftext|>"):
        empty.eot_token
    with pytest.raises(KeyError):
        empty.encode_single_token("a")
    assert empty.encode_ordinary("two words") == [0, 1]


def test_an_errors_handler_that_walks_every_list_sees_no_half_made_result(small, tmp_path):
    # The handler runs Python code while decode_batch makes its texts: a list with an
    # empty slot that it walks would crash the interpreter, so this runs in a child.
    import subprocess
    import sys

    program = f"""
import codecs, gc, vellum_core
small = vellum_core.BPETokenizer.from_tiktoken_file({str(tmp_path / "small.tiktoken")!r}, special_tokens={{"<|end|>": 300}})
def walker(error):
    walked = sum(1 for obj in gc.get_objects() if type(obj) is list for item in obj)
    return ("?" if walked else "!", error.end)
codecs.register_error("walker", walker)
print(small.decode_batch([[0x61, 0xFF, 0x62]] * 50, errors="walker", num_threads=2)[-1])
"""
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "a?b\n"), done.stderr[-3000:]


class _ReversedList(list):
    """A list whose own order (its iterator's) is what a caller sees."""

    def __iter__(self):
        return iter(list.__reversed__(self))


def _ordinary_batch_cases():
    texts = ["zebra crossing", "apple \ud800 pie", "mango \ud83d\ude00", "kiwi"]
    cases = {"reversed list": (_ReversedList(texts), texts[::-1]),
             "reversed list, no surrogates": (_ReversedList(texts[::3]), texts[::-3])}
    try:
        import pandas
    except ImportError:
        return cases
    series = pandas.Series(texts, index=[10, 3, 7, 0], dtype=object)
    cases["series by label"] = (series, texts)
    cases["sorted series"] = (series.sort_values(), sorted(texts))
    plain = ["zebra crossing", "kiwi", "mango"]
    cases["series, no surrogates"] = (pandas.Series(plain, index=[2, 5, 9]), plain)
    return cases


def test_encode_ordinary_batch_calls_no_python_attribute(small, monkeypatch):
    # It encodes as encode_batch does, but not through the class's encode_batch attribute,
    # which a caller may have replaced.
    def replaced(*args, **kwargs):
        raise AssertionError("BPETokenizer.encode_batch was called")

    texts = ["a <|end|> b", "apple \ud800 pie", "kiwi"]
    expected = [small.encode_ordinary(text) for text in texts]
    monkeypatch.setattr(BPETokenizer, "encode_batch", replaced)
    assert small.encode_ordinary_batch(texts) == expected
    assert small.encode_ordinary_batch(texts[::2], num_threads=2) == expected[::2]


@pytest.mark.parametrize("case", sorted(_ordinary_batch_cases()))
def test_encode_ordinary_batch_reads_texts_in_their_iteration_order(small, case):
    # As encode_batch reads them: a pandas Series by position (its index may hold other
    # labels), another sequence through its iterator.
    texts, values = _ordinary_batch_cases()[case]
    assert list(texts) == values
    expected = [small.encode_ordinary(text) for text in values]
    assert small.encode_ordinary_batch(texts) == expected
    assert small.encode_ordinary_batch(texts, num_threads=2) == expected
