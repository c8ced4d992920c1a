"""The module frame: registration, signatures, conversions, errors and object rules."""

import copy
import pickle
import sys

import pytest

import vellum_core
from conftest import IMMORTAL_INTS, byte_vocab, write_bytes, write_tiktoken
from vellum_core import BPETokenizer, Compressor, WordPieceTokenizer


def test_module_docstring_and_members():
    assert vellum_core.__doc__ == (
        "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor"
    )
    public = [name for name in vars(vellum_core) if not name.startswith("__")]
    assert public == [
        "Compressor", "BPETokenizer", "WordPieceTokenizer", "DecodeStream",
        "get_encoding", "encoding_name_for_model", "encoding_for_model", "list_encoding_names",
        "Encoding", "Tokenizer", "_rebuild_tokenizer", "_rebuild_encoding",
        "set_word_cache_limit", "word_cache_limit", "word_cache_bytes",
    ]


@pytest.mark.parametrize(
    "cls, members",
    [
        (Compressor, ["compress", "decompress"]),
        (
            BPETokenizer,
            ["from_hf_json", "from_tiktoken_file", "encode", "decode", "count", "is_loaded", "special_tokens",
             "encode_batch", "count_batch",
             "n_vocab", "max_token_value", "eot_token", "special_tokens_set", "encode_ordinary",
             "encode_ordinary_batch", "encode_single_token", "decode_bytes", "decode_single_token_bytes",
             "decode_tokens_bytes", "decode_with_offsets", "decode_batch", "decode_bytes_batch", "token_byte_values",
             "decode_stream", "name", "encode_to_numpy", "encode_batch_to_numpy"],
        ),
        (WordPieceTokenizer, ["encode", "decode", "count", "from_hf_json", "encode_batch", "count_batch",
                              "token_to_id", "id_to_token", "vocab_size", "special_tokens", "decode_stream"]),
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
_ENCODE_BATCH = "Encode each text, on up to num_threads native threads (default: every core this process may use)"
_COUNT_BATCH = (
    "Count the tokens of each text, on up to num_threads native threads (default: every core this process may use)"
)
for _cls in (BPETokenizer, WordPieceTokenizer):
    DOCSTRINGS[(_cls, "encode_batch")] = _ENCODE_BATCH
    DOCSTRINGS[(_cls, "count_batch")] = _COUNT_BATCH
_TEXTS = "texts: collections.abc.Sequence[str | bytes | bytearray]"
_THREADS = "num_threads: typing.SupportsInt | typing.SupportsIndex | None = None"
_ALLOWED = (
    "allowed_special: typing.Literal['all'] | collections.abc.Iterable[str] = (), "
    "disallowed_special: typing.Literal['all'] | collections.abc.Iterable[str] = ()"
)


@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (Compressor, "compress", "compress(self: vellum_core.Compressor, arg0: str) -> str"),
        (Compressor, "decompress", "decompress(self: vellum_core.Compressor, arg0: str) -> str"),
        (BPETokenizer, "from_hf_json", "from_hf_json(tokenizer_json_path: str, *, pattern: str | None = None) -> vellum_core.BPETokenizer"),
        (BPETokenizer, "from_tiktoken_file", "from_tiktoken_file(path: str, *, pattern: str | None = None, special_tokens: collections.abc.Mapping[str, typing.SupportsInt | typing.SupportsIndex] | None = None) -> vellum_core.BPETokenizer"),
        (
            BPETokenizer,
            "encode",
            f"encode(self: vellum_core.BPETokenizer, arg0: str, /, *, {_ALLOWED}) -> list[int]",
        ),
        (
            BPETokenizer,
            "decode",
            "decode(self: vellum_core.BPETokenizer, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /, *, errors: str = 'strict') -> str",
        ),
        (
            BPETokenizer,
            "count",
            f"count(self: vellum_core.BPETokenizer, arg0: str, /, *, {_ALLOWED}) -> int",
        ),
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
        (BPETokenizer, "encode_batch", f"encode_batch(self: vellum_core.BPETokenizer, {_TEXTS}, *, {_ALLOWED}, {_THREADS}) -> list[list[int]]"),
        (BPETokenizer, "count_batch", f"count_batch(self: vellum_core.BPETokenizer, {_TEXTS}, *, {_ALLOWED}, {_THREADS}) -> list[int]"),
        (
            WordPieceTokenizer,
            "encode_batch",
            f"encode_batch(self: vellum_core.WordPieceTokenizer, {_TEXTS}, *, add_special_tokens: bool = False, {_THREADS}) -> list[list[int]]",
        ),
        (
            WordPieceTokenizer,
            "count_batch",
            f"count_batch(self: vellum_core.WordPieceTokenizer, {_TEXTS}, *, add_special_tokens: bool = False, {_THREADS}) -> list[int]",
        ),
    ],
)
def test_signatures_and_docstrings(cls, name, signature):
    doc = getattr(cls, name).__doc__
    expected = signature + "\n"
    if (cls, name) in DOCSTRINGS:
        expected += "\n" + DOCSTRINGS[(cls, name)] + "\n"
    assert doc == expected


# Every byte is a token with its own value as id, and each pre-token of TEXT is a token of
# its own, so the ids show both the bytes a conversion produced and their order. Ids at
# the ends of the 32-bit range are tokens too.
TEXT = "hello big w\u00f6rld"
TEXT_IDS = [1000, 1001, 1002, 1003, 1004]


def _load_text_vocabulary(directory):
    tokens = byte_vocab()
    pieces = ["hello", " big", " w", "\u00f6", "rld"]
    tokens.update({piece.encode(): id for piece, id in zip(pieces, TEXT_IDS)})
    tokens.update({b"<max>": 2147483647, b"<min>": -2147483648, b"<-1>": -1})
    return BPETokenizer.from_tiktoken_file(write_tiktoken(directory / "text.tiktoken", tokens))


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    return _load_text_vocabulary(tmp_path_factory.mktemp("vocab"))


# Arguments for a text parameter; accepted ones must act as their UTF-8 bytes.
ACCEPTED_TEXTS = [TEXT, TEXT.encode(), bytearray(TEXT.encode())]
REFUSED_TEXTS = [None, 5, "lone \ud800 surrogate", [TEXT]]


@pytest.mark.parametrize("argument", ACCEPTED_TEXTS)
def test_accepted_text_acts_as_its_utf8_bytes(loaded, argument):
    assert loaded.encode(argument) == TEXT_IDS
    assert loaded.count(argument) == len(TEXT_IDS)
    assert loaded.decode(loaded.encode(argument)) == TEXT


@pytest.mark.parametrize("argument", REFUSED_TEXTS)
def test_refused_text(loaded, argument):
    for call in (loaded.encode, loaded.count):
        with pytest.raises(TypeError):
            call(argument)


def _generator():
    yield from (1, 2)


# (id sequence, what decode gives on `loaded`, or None where it raises TypeError)
ID_SEQUENCES = [
    ([1, 2], "\x01\x02"),
    ([-1, True], "<-1>\x01"),
    ((2, 1), "\x02\x01"),
    (range(3), "\x00\x01\x02"),
    (bytearray(b"\x01\x02"), "\x01\x02"),
    (_generator(), "\x01\x02"),
    ({1, 2}, "\x01\x02"),
    (frozenset({1}), "\x01"),
    ({1: "a"}.keys(), "\x01"),
    (map(int, "21"), "\x02\x01"),
    (zip([1], [2]), None),  # its elements are tuples
    ([2147483647, -2147483648], "<max><min>"),
    ([2147483648], None),
    ([-2147483649], None),
    ([1.0], None),
    ("12", None),
    (b"\x01", None),
    ({1: 2}, None),
    (iter([1, 2]), None),
    (None, None),
    ([None], None),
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
    # Equal ids share int objects. On release builds each is immortal, kept for the
    # process, and the same object in the next call; otherwise it counts exactly the
    # list's references.
    words = [" " + _letters_word(i) for i in range(distinct)]
    tokens = byte_vocab()
    tokens.update({word.encode(): 100_000 + i for i, word in enumerate(words)})
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "v.tiktoken", tokens))
    order = [(i * 7919) % distinct for i in range(distinct)]
    text = "".join(words[i] * 2 for i in order)

    ids = tokenizer.encode(text)
    assert ids == [100_000 + i for i in order for _ in range(2)]
    objects = {id(value): value for value in ids}
    immortal = sys.getrefcount(0)
    for key in objects:
        value = objects[key]
        # references besides the list's: `objects`, `value` and getrefcount's argument
        expected = immortal if IMMORTAL_INTS else 3 + sum(1 for item in ids if item is value)
        assert sys.getrefcount(value) == expected
    again = tokenizer.encode(text)
    assert all((mine is earlier) == IMMORTAL_INTS for mine, earlier in zip(again, ids))
    del ids, again
    for key in objects:
        value = objects[key]
        assert sys.getrefcount(value) == (immortal if IMMORTAL_INTS else 3)


@pytest.mark.parametrize("ids, decoded", ID_SEQUENCES)
def test_id_sequence_conversion(loaded, ids, decoded):
    if decoded is not None:
        assert loaded.decode(ids) == decoded
    else:
        with pytest.raises(TypeError):
            loaded.decode(ids)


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


def _wordpiece_vocabulary(directory):
    return write_bytes(directory / "vocab.txt", b"a\n##a\nb\n")


def _rank_file(directory):
    return write_tiktoken(directory / "v.tiktoken", byte_vocab())


# Makers of instances from a folder of small vocabularies: two made alike hold equal state.
MAKERS = {
    "compressor": lambda directory: Compressor(),
    "bpe-unloaded": lambda directory: BPETokenizer(),
    "bpe-loaded": lambda directory: BPETokenizer.from_tiktoken_file(_rank_file(directory)),
    "wordpiece": lambda directory: WordPieceTokenizer(_wordpiece_vocabulary(directory)),
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_instances_refuse_pickle_copy_and_new_attributes(make, tmp_path):
    obj = make(tmp_path)
    for refuse in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            refuse(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_instances_compare_and_hash_by_identity(make, tmp_path):
    # Two instances of equal state are still two: equality and hash are the object's.
    first, second = make(tmp_path), make(tmp_path)
    assert first != second and not first == second
    assert hash(first) != hash(second)
    assert len({first, second, first}) == 2


def test_subclasses_must_call_base_init():
    class Counted(BPETokenizer):
        pass

    class Broken(BPETokenizer):
        def __init__(self):
            pass

    assert Counted().count("a b") == 2
    with pytest.raises(TypeError):
        Broken()


def test_second_init_keeps_the_loaded_vocabulary(tmp_path):
    bpe = _load_text_vocabulary(tmp_path)
    assert bpe.__init__() is None
    assert bpe.is_loaded()
    assert bpe.encode(TEXT) == TEXT_IDS
    assert bpe.decode([1000, -1]) == "hello<-1>"

    wordpiece = WordPieceTokenizer(_wordpiece_vocabulary(tmp_path))
    other = write_bytes(tmp_path / "other.txt", b"b\na\n##b\n")
    assert wordpiece.__init__(other) is None
    assert wordpiece.encode("aa b") == [0, 1, 2]
    assert wordpiece.decode([0, 1, 2]) == "aa b"
