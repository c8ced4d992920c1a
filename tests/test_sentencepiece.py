"""SentencePiece .model files read by Tokenizer.from_file: sentencepiece's own ids,
pieces and decoding on the real files and on small models trained here for the
trainer options the real files do not use; truncated, corrupt and unsupported files
refused with a ValueError that says what is wrong."""

import io
import pathlib
import pickle
import shutil

import pytest

import vellum_core
from conftest import vocab_path
from piece_texts import all_texts

spm = pytest.importorskip("sentencepiece")

REAL_MODELS = ["llama-2.model", "botchan_en_unigram_1000.model", "botchan_en_bpe_1000.model"]

@pytest.fixture(scope="module", params=REAL_MODELS)
def real_model(request):
    path = vocab_path("sentencepiece/" + request.param)
    return vellum_core.Tokenizer.from_file(path), spm.SentencePieceProcessor(model_file=path)


def assert_same(ours, peer, text, label=""):
    encoding = ours.encode(text)
    ids = peer.encode(text)
    assert encoding.ids == ids, (label, text)
    assert encoding.tokens == peer.encode(text, out_type=str), (label, text)
    assert ours.decode(ids) == peer.decode(ids), (label, text)
    assert ours.count(text) == len(ids)


def test_real_models_match_sentencepiece(real_model):
    ours, peer = real_model
    for name, text in all_texts().items():
        assert_same(ours, peer, text, name)


def test_real_models_match_in_a_batch(real_model):
    ours, peer = real_model
    batch = list(all_texts().values())
    assert [e.ids for e in ours.encode_batch(batch)] == peer.encode(batch)


def test_special_tokens_add_nothing(real_model):
    ours, peer = real_model
    text = "Hello world"
    assert ours.encode(text, add_special_tokens=True).ids == ours.encode(text, add_special_tokens=False).ids
    assert ours.encode(text).ids == peer.encode(text)


def test_decode_of_control_unknown_and_byte_ids(real_model):
    ours, peer = real_model
    size = peer.get_piece_size()
    special = [i for i in range(size) if peer.is_control(i) or peer.is_unknown(i) or peer.is_byte(i)]
    ids = special[:40] + peer.encode("x y") + special[-40:]
    assert ours.decode(ids) == peer.decode(ids)
    # Byte pieces that do not form UTF-8 decode to U+FFFD, as sentencepiece does.
    byte_ids = [i for i in range(size) if peer.is_byte(i)]
    if byte_ids:
        ragged = [byte_ids[0xE2], byte_ids[0x98], byte_ids[0x41], byte_ids[0xFF], byte_ids[0xC3], byte_ids[0xA9]]
        assert ours.decode(ragged) == peer.decode(ragged)


def test_vocabulary_matches(real_model):
    ours, peer = real_model
    size = peer.get_piece_size()
    assert ours.get_vocab_size() == size
    for i in list(range(0, size, max(1, size // 500))) + [size - 1]:
        assert ours.id_to_token(i) == peer.id_to_piece(i)
        assert ours.token_to_id(peer.id_to_piece(i)) == i


# ---------------------------------------------------------------------------------------
# Small models trained here, one per trainer option the real files leave at its default.

TRAINING_TEXT = [
    "The quick brown fox jumps over the lazy dog 12345 times.",
    "Pack my box with five dozen liquor jugs, said Ms. Smith in 1999.",
    "東京は日本の首都です。 北京是中国的首都。",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "   spaces   everywhere   and\ttabs\tand 3.14159 numbers 2024 ",
    "ﬁne ｆｕｌｌｗｉｄｔｈ text ① and café naïve résumé",
    "email me at someone@example.com or call +1 (555) 010-9999",
] * 40

TRAINED = {
    "unigram-defaults": {},
    "bpe-defaults": {"model_type": "bpe"},
    "unigram-byte-fallback": {"byte_fallback": True},
    "bpe-byte-fallback": {"model_type": "bpe", "byte_fallback": True},
    "split-digits": {"split_digits": True},
    "bpe-split-digits": {"model_type": "bpe", "split_digits": True},
    "whitespace-as-suffix": {"treat_whitespace_as_suffix": True},
    "bpe-whitespace-as-suffix": {"model_type": "bpe", "treat_whitespace_as_suffix": True},
    "whitespace-only-pieces": {"allow_whitespace_only_pieces": True, "remove_extra_whitespaces": False},
    "no-script-split": {"split_by_unicode_script": False},
    "no-number-split": {"split_by_number": False},
    "no-whitespace-split": {"split_by_whitespace": False},
    "bpe-no-whitespace-split": {"model_type": "bpe", "split_by_whitespace": False},
    "short-pieces": {"max_sentencepiece_length": 3},
    "no-dummy-prefix": {"add_dummy_prefix": False},
    "keep-extra-whitespace": {"remove_extra_whitespaces": False},
    "bpe-keep-extra-whitespace": {"model_type": "bpe", "remove_extra_whitespaces": False},
    "identity-rules": {"normalization_rule_name": "identity"},
    "nfkc-rules": {"normalization_rule_name": "nfkc"},
    "case-folding-rules": {"normalization_rule_name": "nmt_nfkc_cf"},
    "user-defined": {"user_defined_symbols": ["@example", "foo bar", "東京"]},
    "bpe-user-defined": {"model_type": "bpe", "user_defined_symbols": ["@example", "foo bar", "東京"]},
    "control-symbols": {"control_symbols": ["<ctl>", "[SEP]"]},
    "unk-surface": {"unk_surface": "<?>"},
    "low-coverage": {"character_coverage": 0.98},
    "bpe-low-coverage": {"model_type": "bpe", "character_coverage": 0.98},
}


def train(tmp_path: pathlib.Path, name: str, options: dict) -> pathlib.Path:
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(TRAINING_TEXT),
        model_writer=model,
        vocab_size=options.pop("vocab_size", 600),
        hard_vocab_limit=False,
        minloglevel=2,
        **options,
    )
    path = tmp_path / f"{name}.model"
    path.write_bytes(model.getvalue())
    return path


@pytest.mark.parametrize("name", sorted(TRAINED))
def test_trained_models_match_sentencepiece(tmp_path, name):
    path = train(tmp_path, name, dict(TRAINED[name]))
    ours = vellum_core.Tokenizer.from_file(str(path))
    peer = spm.SentencePieceProcessor(model_file=str(path))
    for label, text in all_texts().items():
        assert_same(ours, peer, text, label)
    for text in TRAINING_TEXT[:7] + ["foo bar@example東京 foo  bar", "<ctl>[SEP] x"]:
        assert_same(ours, peer, text)


def test_model_file_is_recognised_by_content(tmp_path):
    source = vocab_path("sentencepiece/botchan_en_unigram_1000.model")
    disguised = tmp_path / "tokenizer.json"
    shutil.copyfile(source, disguised)
    peer = spm.SentencePieceProcessor(model_file=source)
    assert vellum_core.Tokenizer.from_file(str(disguised)).encode("Hello there").ids == peer.encode("Hello there")


def test_model_tokenizer_pickles(real_model):
    ours, _ = real_model
    copy = pickle.loads(pickle.dumps(ours))
    text = "pickled  text ☃ ﬁ 123"
    assert copy.encode(text).ids == ours.encode(text).ids
    assert copy.decode(copy.encode(text).ids) == ours.decode(ours.encode(text).ids)


# ---------------------------------------------------------------------------------------
# Files that are not sound models.

def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def piece(text: str, kind: int = 1) -> bytes:
    return field(1, field(1, text.encode()) + bytes([0x15, 0, 0, 0x80, 0xBF]) + bytes([0x18, kind]))


def trainer(*fields: bytes) -> bytes:
    return field(2, b"".join(fields))


def flag(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


MINIMAL = piece("<unk>", 2) + piece("a") + piece("b")


def load_bytes(tmp_path, data: bytes):
    path = tmp_path / "bad.model"
    path.write_bytes(data)
    return vellum_core.Tokenizer.from_file(str(path))


def test_a_minimal_handmade_model_loads(tmp_path):
    tokenizer = load_bytes(tmp_path, MINIMAL)
    peer = spm.SentencePieceProcessor(model_proto=MINIMAL)
    for text in ["ab c", "ba  ab", "xyz", ""]:
        assert_same(tokenizer, peer, text)


BAD_FILES = {
    "unknown model type": (MINIMAL + trainer(flag(3, 9)), "unknown model type 9"),
    "word model": (MINIMAL + trainer(flag(3, 3)), "WORD is not supported"),
    "char model": (MINIMAL + trainer(flag(3, 4)), "CHAR is not supported"),
    "unknown piece type": (piece("<unk>", 2) + piece("a", 9), "unknown type 9"),
    "no unknown piece": (piece("a") + piece("b"), "UNKNOWN"),
    "two unknown pieces": (piece("<unk>", 2) + piece("<u2>", 2) + piece("a"), "more than one"),
    "empty piece": (MINIMAL + piece(""), "empty"),
    "repeated piece": (MINIMAL + piece("a"), "defined twice"),
    "byte piece without byte_fallback": (MINIMAL + piece("<0x41>", 6), "byte_fallback"),
    "byte_fallback without bytes": (MINIMAL + trainer(flag(35, 1)), "256 byte pieces"),
    "bad byte piece": (MINIMAL + piece("<0xZZ>", 6) + trainer(flag(35, 1)), "invalid"),
    "length past the end": (MINIMAL + bytes([0x0A, 0x7F, 0x0A]), "past the end"),
    "truncated number": (MINIMAL + bytes([0x30, 0xFF]), "truncated"),
    "group wire type": (MINIMAL + bytes([0x0B]), "wire type"),
    "field number zero": (MINIMAL + bytes([0x02, 0x00]), "field number"),
    "score of the wrong wire type": (field(1, field(1, b"<unk>") + bytes([0x10, 0x01, 0x18, 2])), "wire type"),
    "broken charsmap": (MINIMAL + field(3, field(2, b"\x01\x02")), "precompiled_charsmap"),
    "charsmap trie larger than itself": (MINIMAL + field(3, field(2, b"\xff\x00\x00\x00abcd")), "precompiled_charsmap"),
    "charsmap trie past the end": (MINIMAL + field(3, field(2, b"\x08\x00\x00\x00abcdef")), "precompiled_charsmap"),
}


@pytest.mark.parametrize("name", sorted(BAD_FILES))
def test_bad_files_are_refused_with_the_reason(tmp_path, name):
    data, reason = BAD_FILES[name]
    with pytest.raises(ValueError, match=reason):
        load_bytes(tmp_path, data)


def test_truncated_and_corrupted_real_files_never_crash(tmp_path):
    data = pathlib.Path(vocab_path("sentencepiece/botchan_en_unigram_1000.model")).read_bytes()
    cuts = sorted({1, 2, 3, 7, 100, len(data) // 3, len(data) // 2, len(data) - 300, len(data) - 1})
    for cut in cuts:
        try:
            tokenizer = load_bytes(tmp_path, data[:cut])
        except ValueError as error:
            assert "SentencePiece model file" in str(error)
        else:
            # A cut at a field boundary is a valid, smaller model: it must still encode.
            tokenizer.encode("some text ☃")
    for position in range(5, len(data), len(data) // 97):
        corrupted = bytearray(data)
        corrupted[position] ^= 0xA5
        try:
            load_bytes(tmp_path, bytes(corrupted)).encode("some text ☃ ﬁ")
        except ValueError:
            pass


def test_json_text_is_never_taken_for_a_model():
    with pytest.raises(ValueError):
        vellum_core.Tokenizer.from_str("\n\x0a{not json")


def test_long_texts_match_sentencepiece(real_model):
    # On a long text the path totals grow large and their rounding decides near-ties;
    # both sides must round alike.
    import corpus

    ours, peer = real_model
    for text in (corpus.english_prose().sized(1 << 20), corpus.non_english(1 << 16).sized(1 << 19)):
        assert ours.encode(text).ids == peer.encode(text)


def test_models_used_in_turn_keep_their_own_words():
    # A thread keeps each model's words from call to call; more models than it keeps,
    # used in turn on one thread, each still give their own ids.
    paths = [vocab_path("sentencepiece/" + name) for name in REAL_MODELS + REAL_MODELS]
    pairs = [(vellum_core.Tokenizer.from_file(p), spm.SentencePieceProcessor(model_file=p)) for p in paths]
    text = " ".join(all_texts().values())
    for _ in range(2):
        for ours, peer in pairs:
            assert ours.encode(text).ids == peer.encode(text)


# Offsets (character ranges of the text) of the normaliser's kept runs, replaced
# stretches, collapsed spaces and inserted "▁": the prefix "▁" takes the range of the
# character it stands before, a replaced stretch the range it replaced.
OFFSETS = [
    ("llama-2.model", "  Hello  world  ", [(0, 1), (1, 7), (7, 8), (8, 14), (14, 16)]),
    ("llama-2.model", "ﬁne ｆｕｌｌ ①", [(0, 1), (0, 1), (1, 3), (3, 4)] + [(4, 5)] * 3 + [(5, 6)] * 3 + [(6, 7)] * 3
     + [(7, 8)] * 3 + [(8, 9)] + [(9, 10)] * 3),
    ("llama-2.model", "snow ☃ 12", [(0, 4), (4, 5), (5, 6), (5, 6), (5, 6), (6, 7), (7, 8), (8, 9)]),
    ("botchan_en_unigram_1000.model", "  Hello  world  ", [(2, 4), (4, 6), (6, 7), (7, 14)]),
    ("botchan_en_unigram_1000.model", "ﬁne ｆｕｌｌ ①", [(0, 3), (3, 8), (8, 9), (9, 10)]),
    ("botchan_en_unigram_1000.model", "a\u3000b\tc", [(0, 1), (1, 3), (3, 4), (4, 5)]),
]


@pytest.mark.parametrize("name, text, offsets", OFFSETS)
def test_offsets_trace_the_normalised_text_back(name, text, offsets):
    encoding = vellum_core.Tokenizer.from_file(vocab_path("sentencepiece/" + name)).encode(text)
    assert encoding.offsets == offsets
    assert encoding.tokens == spm.SentencePieceProcessor(model_file=vocab_path("sentencepiece/" + name)).encode(text, out_type=str)
