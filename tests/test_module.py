"""The module frame: registration, signatures, conversions, errors and object rules."""

import copy
import pickle
import sys

import pytest

import vellum_core
from vellum_core import BPETokenizer, Compressor, WordPieceTokenizer


def test_module_docstring_and_members():
    assert vellum_core.__doc__ == (
        "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor"
    )
    public = [name for name in vars(vellum_core) if not name.startswith("__")]
    assert public == ["Compressor", "BPETokenizer", "WordPieceTokenizer"]


@pytest.mark.parametrize(
    "cls, members",
    [
        (Compressor, ["compress", "decompress"]),
        (BPETokenizer, ["from_hf_json", "from_tiktoken_file", "encode", "decode", "count", "is_loaded"]),
        (WordPieceTokenizer, ["encode", "decode", "count", "from_hf_json"]),
    ],
)
def test_class_members_in_registration_order(cls, members):
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == ["_pybind11_conduit_v1_"] + members
    assert "__init__" in vars(cls)
    assert cls.__module__ == "vellum_core"
    assert cls.__doc__ is None


DOCSTRINGS = {
    (Compressor, "compress"): "Compress text to reduce token count (abbreviation + whitespace pass)",
    (Compressor, "decompress"): "Re-expand abbreviations for human readability",
    (BPETokenizer, "from_hf_json"): "Load from a HuggingFace tokenizer.json file",
    (BPETokenizer, "from_tiktoken_file"): "Load from a tiktoken .tiktoken file",
    (WordPieceTokenizer, "from_hf_json"): "Load a WordPiece tokenizer from a HuggingFace tokenizer.json file",
}


@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (Compressor, "compress", "compress(self: vellum_core.Compressor, arg0: str) -> str"),
        (Compressor, "decompress", "decompress(self: vellum_core.Compressor, arg0: str) -> str"),
        (BPETokenizer, "from_hf_json", "from_hf_json(tokenizer_json_path: str, *, pattern: str | None = None) -> vellum_core.BPETokenizer"),
        (BPETokenizer, "from_tiktoken_file", "from_tiktoken_file(path: str, *, pattern: str | None = None) -> vellum_core.BPETokenizer"),
        (BPETokenizer, "encode", "encode(self: vellum_core.BPETokenizer, arg0: str) -> list[int]"),
        (
            BPETokenizer,
            "decode",
            "decode(self: vellum_core.BPETokenizer, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> str",
        ),
        (BPETokenizer, "count", "count(self: vellum_core.BPETokenizer, arg0: str) -> int"),
        (BPETokenizer, "is_loaded", "is_loaded(self: vellum_core.BPETokenizer) -> bool"),
        (
            WordPieceTokenizer,
            "__init__",
            "__init__(self: vellum_core.WordPieceTokenizer, vocab_txt_path: str, *, lowercase: bool | None = None) -> None",
        ),
        (
            WordPieceTokenizer,
            "encode",
            "encode(self: vellum_core.WordPieceTokenizer, arg0: str, /, *, add_special_tokens: bool = False) -> list[int]",
        ),
        (
            WordPieceTokenizer,
            "count",
            "count(self: vellum_core.WordPieceTokenizer, arg0: str, /, *, add_special_tokens: bool = False) -> int",
        ),
        (WordPieceTokenizer, "from_hf_json", "from_hf_json(tokenizer_json_path: str) -> vellum_core.WordPieceTokenizer"),
    ],
)
def test_signatures_and_docstrings(cls, name, signature):
    doc = getattr(cls, name).__doc__
    expected = signature + "\n"
    if (cls, name) in DOCSTRINGS:
        expected += "\n" + DOCSTRINGS[(cls, name)] + "\n"
    assert doc == expected


# (argument, accepted) for a text parameter; accepted ones must act as their UTF-8 bytes.
TEXT_ARGUMENTS = [
    ("hello big world", True),
    (b"hello big world", True),
    (bytearray(b"hello big world"), True),
    (None, False),
    (5, False),
    ("lone \ud800 surrogate", False),
    (["hello"], False),
]


@pytest.mark.parametrize("argument, accepted", TEXT_ARGUMENTS)
def test_text_conversion(argument, accepted):
    tokenizer = BPETokenizer()
    if accepted:
        assert tokenizer.encode(argument) == [0, 1, 2]
        assert tokenizer.count(argument) == 3
    else:
        with pytest.raises(TypeError):
            tokenizer.encode(argument)


def _generator():
    yield from (1, 2)


# (id sequence, accepted)
ID_SEQUENCES = [
    ([1, 2], True),
    ([-1, True], True),
    ((1, 2), True),
    (range(3), True),
    (bytearray(b"\x01\x02"), True),
    (_generator(), True),
    ({1, 2}, True),
    (frozenset({1}), True),
    ({1: "a"}.keys(), True),
    (map(int, "12"), True),
    (zip([1], [2]), False),  # its elements are tuples
    ([2147483647, -2147483648], True),
    ([2147483648], False),
    ([-2147483649], False),
    ([1.0], False),
    ("12", False),
    (b"\x01", False),
    ({1: 2}, False),
    (iter([1, 2]), False),
    (None, False),
    ([None], False),
]


def _letters_word(number):
    word = ""
    while True:
        word = "abcdefghijklmnopqrstuvwxyz"[number % 26] + word
        number //= 26
        if number == 0:
            return "q" + word


@pytest.mark.parametrize("distinct", [3, 50, 1500])
def test_encoded_ids_are_owned_by_the_list(tmp_path, distinct):
    # Equal ids share int objects; each object must count exactly the list's references,
    # however often the shared objects were dropped and made again along the way.
    from conftest import byte_vocab, write_tiktoken

    words = [" " + _letters_word(i) for i in range(distinct)]
    tokens = byte_vocab()
    tokens.update({word.encode(): 100_000 + i for i, word in enumerate(words)})
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", tokens))
    # Each word twice running, so that objects are shared before other ids push them out.
    order = [(i * 7919) % distinct for i in range(distinct)]
    text = "".join(words[i] * 2 for i in order)

    ids = tokenizer.encode(text)
    assert ids == [100_000 + i for i in order for _ in range(2)]
    objects = {id(value): value for value in ids}
    uses = {key: sum(1 for value in ids if value is objects[key]) for key in objects}
    for key in objects:
        value = objects[key]
        # references besides the list's: `objects`, `value` and getrefcount's argument
        assert sys.getrefcount(value) == uses[key] + 3
    del ids
    for value in objects.values():
        assert sys.getrefcount(value) == 3


@pytest.mark.parametrize("ids, accepted", ID_SEQUENCES)
def test_id_sequence_conversion(ids, accepted):
    tokenizer = BPETokenizer()
    if accepted:
        assert tokenizer.decode(ids) == ""
    else:
        with pytest.raises(TypeError):
            tokenizer.decode(ids)


def test_unnamed_parameters_refuse_keywords_and_named_ones_accept_them(tmp_path):
    with pytest.raises(TypeError):
        BPETokenizer().encode(text="x")
    with pytest.raises(TypeError):
        Compressor().compress(input="x")
    missing = str(tmp_path / "missing")
    for call, message in [
        (lambda: BPETokenizer.from_tiktoken_file(path=missing), "Cannot open tiktoken file: "),
        (lambda: BPETokenizer.from_hf_json(tokenizer_json_path=missing), "Cannot open tokenizer.json: "),
        (lambda: WordPieceTokenizer(vocab_txt_path=missing), "Cannot open vocab.txt: "),
    ]:
        with pytest.raises(RuntimeError, match="^" + message + missing + "$"):
            call()


@pytest.mark.parametrize("make", [Compressor, BPETokenizer])
def test_instances_refuse_pickle_copy_and_new_attributes(make):
    obj = make()
    for refuse in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            refuse(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert obj == obj and obj != make()
    assert hash(obj) == hash(obj)


def test_subclasses_must_call_base_init():
    class Counted(BPETokenizer):
        pass

    class Broken(BPETokenizer):
        def __init__(self):
            pass

    assert Counted().count("a b") == 2
    with pytest.raises(TypeError):
        Broken()


def test_second_init_changes_nothing():
    tokenizer = BPETokenizer()
    assert tokenizer.__init__() is None
    assert tokenizer.encode("a b") == [0, 1]
