"""encode_batch and count_batch: the results of serial calls, element by element, for any
mix of texts and thread counts; every element checked before any work starts; errors of
the work carried back to the caller."""

import collections.abc
import random

import pytest

import corpus
from conftest import vocab_path
from vellum_core import BPETokenizer, WordPieceTokenizer

MIB = 1 << 20

LOADERS = {
    "r50k_base": lambda: BPETokenizer.from_tiktoken_file(vocab_path("r50k_base.tiktoken")),
    "cl100k_base": lambda: BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken")),
    "o200k_base": lambda: BPETokenizer.from_tiktoken_file(vocab_path("o200k_base.tiktoken")),
    "gpt2-json": lambda: BPETokenizer.from_hf_json(vocab_path("gpt2-tokenizer.json")),
    "wordpiece": lambda: WordPieceTokenizer(vocab_path("wordpiece-vocab.txt")),
    "bert-lowercase": lambda: WordPieceTokenizer(vocab_path("wordpiece-vocab.txt"), lowercase=True),
    "cl100k_base-exact": lambda: BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"), pattern="cl100k_base"),
    "cl100k-json-auto": lambda: BPETokenizer.from_hf_json(vocab_path("cl100k-tokenizer.json"), pattern="auto"),
}
_loaded: dict = {}


def tokenizer(name: str):
    if name not in _loaded:
        _loaded[name] = LOADERS[name]()
    return _loaded[name]


def as_kind(text: str, kind: int):
    data = text.encode()
    return (text, data, bytearray(data))[kind % 3]


@pytest.fixture(scope="module")
def mixed_texts() -> list:
    """Empty texts of each type, a 10 MiB one, a thousand short ones in many scripts, and
    bytes that are not UTF-8, as str, bytes and bytearray in turn."""
    english = corpus.english_prose().text
    other = corpus.non_english(20_000).text
    rng = random.Random(14)
    short = []
    for i in range(1000):
        source = english if i % 2 else other
        start = rng.randrange(len(source) - 300)
        short.append(as_kind(source[start : start + rng.randrange(1, 300)], i))
    big = corpus.fit_to_size(english[:200_000] + other[:100_000], 10 * MIB)
    broken = [b"\xff\xfe half \xe6\x97", bytearray(b"\xc0\x80 overlong \xed\xa0\x80")]
    return ["", b"", bytearray()] + short[:500] + [big] + broken + short[500:] + ["", "x"]


@pytest.mark.bulk
@pytest.mark.parametrize("name", LOADERS)
def test_batch_equals_serial_calls_on_a_mixed_list(name, mixed_texts):
    tok = tokenizer(name)
    expected = [tok.encode(text) for text in mixed_texts]
    assert tok.encode_batch(mixed_texts) == expected
    assert tok.count_batch(mixed_texts) == [len(ids) for ids in expected]


# (tokenizer, keyword arguments for encode and count)
THREAD_CASES = [
    ("cl100k_base", {}),
    ("gpt2-json", {}),
    ("wordpiece", {}),
    ("bert-lowercase", {"add_special_tokens": True}),
    ("bert-lowercase", {"add_special_tokens": False}),
]


@pytest.mark.parametrize("num_threads", [1, 2, 3, 64, None])
@pytest.mark.parametrize("name, options", THREAD_CASES)
def test_every_thread_count_gives_the_serial_results(name, options, num_threads):
    tok = tokenizer(name)
    english = corpus.english_prose().text
    # Long texts among short ones, in no order of size, so the longest-first hand-out
    # must still put each result in its own place.
    texts = [as_kind(english[i * 37 : i * 37 + (i % 50) * (400 if i % 17 == 0 else 3)], i) for i in range(300)]
    expected = [tok.encode(text, **options) for text in texts]
    assert tok.encode_batch(texts, num_threads=num_threads, **options) == expected
    assert tok.count_batch(texts, num_threads=num_threads, **options) == [tok.count(t, **options) for t in texts]


@pytest.mark.parametrize("name", ["cl100k_base", "wordpiece"])
@pytest.mark.parametrize("texts", [[], [""], ["one text"], ("a tuple", b"of", bytearray(b"texts"))])
def test_small_batches(name, texts):
    tok = tokenizer(name)
    for num_threads in (1, 2, None):
        assert tok.encode_batch(texts, num_threads=num_threads) == [tok.encode(t) for t in texts]
        assert tok.count_batch(texts, num_threads=num_threads) == [tok.count(t) for t in texts]


def test_each_result_is_a_list_of_its_own():
    tok = tokenizer("cl100k_base")
    results = tok.encode_batch(["same text"] * 3, num_threads=2)
    results[0].append(-1)
    assert results[1] == results[2] == tok.encode("same text")


class Texts(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


def test_any_sequence_of_texts():
    tok = tokenizer("cl100k_base")
    texts = ["alpha", b"beta", bytearray(b"gamma")]
    assert tok.encode_batch(Texts(texts)) == [tok.encode(t) for t in texts]
    assert tok.count_batch(Texts(texts)) == [tok.count(t) for t in texts]


@pytest.mark.parametrize("method", ["encode_batch", "count_batch"])
@pytest.mark.parametrize("num_threads", [0, -1, -(2**62)])
def test_num_threads_below_one_is_a_value_error(method, num_threads):
    for name in ("cl100k_base", "wordpiece"):
        with pytest.raises(ValueError, match=f"num_threads must be at least 1, got {num_threads}"):
            getattr(tokenizer(name), method)(["text"], num_threads=num_threads)


@pytest.mark.parametrize("num_threads", ["2", 2.0, [2]])
def test_num_threads_of_another_type_is_a_type_error(num_threads):
    with pytest.raises(TypeError):
        tokenizer("cl100k_base").encode_batch(["text"], num_threads=num_threads)


# (texts, index of the bad element, the type the message names)
BAD_ELEMENTS = [
    ([5], 0, "int"),
    (["fine", None], 1, "NoneType"),
    (["a", b"b", bytearray(b"c"), ["nested"]], 3, "list"),
    (["a"] * 700 + [memoryview(b"view")], 700, "memoryview"),
    (Texts(["a", 2.5]), 1, "float"),
]


@pytest.mark.parametrize("texts, index, type_name", BAD_ELEMENTS)
@pytest.mark.parametrize("method", ["encode_batch", "count_batch"])
def test_a_bad_element_is_a_type_error_naming_its_index_before_any_work(method, texts, index, type_name):
    message = rf"texts\[{index}\] is {type_name}, not str, bytes or bytearray"
    for name in ("cl100k_base", "bert-lowercase"):
        with pytest.raises(TypeError, match=message):
            getattr(tokenizer(name), method)(texts, num_threads=2)
    # The work on a plain WordPiece tokenizer with add_special_tokens would fail with a
    # ValueError; the TypeError shows that it never started.
    with pytest.raises(TypeError, match=message):
        getattr(tokenizer("wordpiece"), method)(texts, add_special_tokens=True, num_threads=2)


def test_a_str_utf8_cannot_encode_is_a_type_error_naming_its_index():
    with pytest.raises(TypeError, match=r"texts\[2\] is not valid UTF-8 text") as raised:
        tokenizer("cl100k_base").encode_batch(["a", "b", "lone \ud800 surrogate"])
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)


@pytest.mark.parametrize("texts", ["one str", b"one bytes", bytearray(b"one bytearray")])
def test_a_single_text_is_not_a_batch(texts):
    with pytest.raises(TypeError, match="texts must be a sequence of texts, not one"):
        tokenizer("cl100k_base").encode_batch(texts)


@pytest.mark.parametrize("texts", [None, 5, {"a set"}, (text for text in ["a generator"]), {"a": "dict"}])
def test_what_is_not_a_sequence_is_a_type_error(texts):
    with pytest.raises(TypeError):
        tokenizer("cl100k_base").encode_batch(texts)


def test_an_error_of_the_sequence_itself_comes_through():
    class Failing(Texts):
        def __getitem__(self, index):
            if index == 2:
                raise KeyError("from __getitem__")
            return super().__getitem__(index)

    with pytest.raises(KeyError, match="from __getitem__"):
        tokenizer("cl100k_base").encode_batch(Failing(["a", "b", "c", "d"]))


@pytest.mark.parametrize("num_threads", [1, 2, 8])
@pytest.mark.parametrize("method", ["encode_batch", "count_batch"])
def test_an_error_in_the_work_reaches_the_caller(method, num_threads):
    # A tokenizer without the BERT pipeline has no [CLS] and [SEP] to add: each call
    # throws, on whichever thread runs it.
    tok = tokenizer("wordpiece")
    texts = ["some words"] * 200
    with pytest.raises(ValueError, match="add_special_tokens needs a tokenizer built with the BERT pipeline"):
        getattr(tok, method)(texts, add_special_tokens=True, num_threads=num_threads)
    assert getattr(tok, method)(texts[:2], num_threads=num_threads) == getattr(tok, method)(texts[:2])


SPECIAL_TEXTS = ["<|endoftext|>", "a<|endoftext|>b<|fim_prefix|>", "", "no special here", b"<|fim_middle|>x"]


@pytest.mark.parametrize("allowed", ["all", {"<|endoftext|>"}, ()])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_allowed_special_reaches_every_element(allowed, num_threads):
    tok = tokenizer("cl100k_base-exact")
    texts = SPECIAL_TEXTS * 20
    assert tok.encode_batch(texts, allowed_special=allowed, num_threads=num_threads) == [
        tok.encode(t, allowed_special=allowed) for t in texts
    ]
    assert tok.count_batch(texts, allowed_special=allowed, num_threads=num_threads) == [
        tok.count(t, allowed_special=allowed) for t in texts
    ]


@pytest.mark.parametrize("method", ["encode_batch", "count_batch"])
def test_an_unknown_special_name_fails_the_batch_before_any_work(method):
    tok = tokenizer("cl100k_base-exact")
    with pytest.raises(ValueError, match="<nope>"):
        getattr(tok, method)(["x", 5], allowed_special={"<nope>"})
