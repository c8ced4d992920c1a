"""vellum_core.Tokenizer, HuggingFace tokenizers' Tokenizer face over the one pipeline:
held against tokenizers 0.23 on the real tokenizer.json files and on small files made here
for the stage options no real file uses. Every field of the Encoding and both decodes
must equal the peer's."""

import copy
import functools
import json
import pickle

import pytest
import tokenizers

import samples
import vellum_core
from conftest import VOCAB_DIR, vocab_path

TOP_LEVEL_FILES = ["gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json", "cl100k-tokenizer.json", "o200k-tokenizer.json"]
HF_FILES = sorted(path.name for path in (VOCAB_DIR / "hf").glob("*.json")) if (VOCAB_DIR / "hf").is_dir() else []
REAL_FILES = TOP_LEVEL_FILES + [f"hf/{name}" for name in HF_FILES]

FIELDS = ("ids", "tokens", "offsets", "type_ids", "attention_mask", "special_tokens_mask", "word_ids")


@functools.cache
def loaded(file_name: str):
    """(ours, the peer) for one real file."""
    path = vocab_path(file_name)
    try:
        ours = vellum_core.Tokenizer.from_file(path)
    except ValueError as error:
        # The Unigram model and the SentencePiece charsmap come with their own change.
        if "Unigram" in str(error) or "Precompiled" in str(error):
            pytest.skip(f"{file_name} needs the Unigram model or the Precompiled normaliser: {error}")
        raise
    return ours, tokenizers.Tokenizer.from_file(path)


def assert_same(ours, peer, *args, **kwargs):
    mine, theirs = ours.encode(*args, **kwargs), peer.encode(*args, **kwargs)
    for field in FIELDS:
        assert getattr(mine, field) == getattr(theirs, field), field
    assert len(mine) == len(theirs)
    assert [o.ids for o in mine.overflowing] == [o.ids for o in theirs.overflowing]
    return mine, theirs


def added_token_text(peer) -> str:
    """The file's own added tokens at word edges: alone, glued to words, between spaces."""
    added = [t.content for t in peer.get_added_tokens_decoder().values()][:12]
    return "".join(f"x{token}y {token} z {token}\n{token}{token}word " for token in added) + "end"


TEXT_NAMES = [*samples.NAMES, "added-tokens", "empty", "space"]


def text_of(name: str, peer) -> str:
    if name == "added-tokens":
        return added_token_text(peer)
    fixed = {"empty": "", "space": " "}
    return fixed[name] if name in fixed else samples.texts()[name]


@pytest.mark.bulk
@pytest.mark.parametrize("name", TEXT_NAMES)
@pytest.mark.parametrize("file_name", REAL_FILES)
def test_real_file_equals_peer(file_name, name):
    ours, peer = loaded(file_name)
    text = text_of(name, peer)
    for add_special_tokens in (False, True):
        mine, theirs = assert_same(ours, peer, text, add_special_tokens=add_special_tokens)
        assert ours.count(text, add_special_tokens=add_special_tokens) == len(theirs.ids)
        for skip in (True, False):
            assert ours.decode(theirs.ids, skip_special_tokens=skip) == peer.decode(theirs.ids, skip_special_tokens=skip)


@pytest.mark.parametrize("file_name", REAL_FILES)
def test_real_file_pairs_and_vocabulary_equal_peer(file_name):
    ours, peer = loaded(file_name)
    texts = samples.texts()
    assert_same(ours, peer, texts["english"][:500], texts["cjk"], add_special_tokens=True)
    assert_same(ours, peer, texts["emoji"], texts["code"][:300], add_special_tokens=False)
    assert ours.get_vocab_size() == peer.get_vocab_size()
    assert ours.get_vocab_size(with_added_tokens=False) == peer.get_vocab_size(with_added_tokens=False)
    assert ours.get_vocab() == peer.get_vocab()
    for token, id in list(peer.get_vocab().items())[:2000:7]:
        assert ours.token_to_id(token) == id
        assert ours.id_to_token(id) == peer.id_to_token(id)
    assert ours.token_to_id("no such token \u2603\u2603") is None
    assert ours.id_to_token(10**9) is None and ours.id_to_token(-1) is None


@pytest.mark.parametrize("file_name", REAL_FILES)
def test_batch_equals_single_calls_and_peer_batch(file_name):
    ours, peer = loaded(file_name)
    texts = [samples.texts()[name][:400] for name in samples.NAMES]
    inputs = texts + [(texts[0], texts[1]), (texts[2], "")]
    for threads in (1, 3):
        batch = ours.encode_batch(inputs, num_threads=threads)
        expected = peer.encode_batch(inputs)
        assert [e.ids for e in batch] == [e.ids for e in expected]
        assert [e.offsets for e in batch] == [e.offsets for e in expected]
    assert ours.decode_batch([e.ids for e in expected]) == peer.decode_batch([e.ids for e in expected])


def test_bytes_input_gives_byte_offsets_and_accepts_invalid_utf8():
    ours, peer = loaded("gpt2-tokenizer.json")
    text = "héllo wörld"
    from_bytes, from_str = ours.encode(text.encode()), ours.encode(text)
    assert from_bytes.ids == from_str.ids
    assert from_bytes.offsets[-1][1] == len(text.encode()) and from_str.offsets[-1][1] == len(text)
    broken = b"ab\xff\xfe cd \xe2\x82"
    encoding = ours.encode(broken)
    assert ours.decode(encoding.ids) == broken.decode("utf-8", "replace").replace("\ufffd", "\ufffd")
    assert encoding.offsets[-1][1] == len(broken)


# ---------------------------------------------------------------------------------------
# Small files: the gpt2 vocabulary under pipelines of our own


@functools.cache
def gpt2_document() -> dict:
    with open(vocab_path("gpt2-tokenizer.json"), encoding="utf-8") as stream:
        return json.load(stream)


def made(base: dict | None = None, **members) -> tuple:
    document = copy.deepcopy(base if base is not None else gpt2_document())
    document.update(members)
    text = json.dumps(document)
    return vellum_core.Tokenizer.from_str(text), tokenizers.Tokenizer.from_str(text)


def byte_level(add_prefix_space=False, use_regex=True):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def then_bytes(*steps):
    return {"type": "Sequence", "pretokenizers": [*steps, byte_level(use_regex=False)]}


def split(pattern, behavior, invert=False):
    return {"type": "Split", "pattern": pattern, "behavior": behavior, "invert": invert}


BEHAVIORS = ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]

PRE_TOKENIZERS = {
    **{
        f"split-{kind}-{behavior}-{'inverted' if invert else 'plain'}": then_bytes(split(pattern, behavior, invert))
        for kind, pattern in [("regex", {"Regex": r"\s+|[,.!?]+"}), ("string", {"String": ", "})]
        for behavior in BEHAVIORS
        for invert in (False, True)
    },
    **{f"punctuation-{b}": then_bytes({"type": "Punctuation", "behavior": b}) for b in BEHAVIORS},
    "digits": then_bytes({"type": "Digits", "individual_digits": False}),
    "digits-individual": then_bytes({"type": "Digits", "individual_digits": True}),
    "whitespace": then_bytes({"type": "Whitespace"}),
    "whitespace-split": then_bytes({"type": "WhitespaceSplit"}),
    "bert": then_bytes({"type": "BertPreTokenizer"}),
    "char-delimiter": then_bytes({"type": "CharDelimiterSplit", "delimiter": "é"}),
    "unicode-scripts": then_bytes({"type": "UnicodeScripts"}),
    "byte-level-prefix": byte_level(add_prefix_space=True),
    "byte-level-no-regex": byte_level(use_regex=False),
    "digits-after-byte-level": {"type": "Sequence", "pretokenizers": [byte_level(), {"type": "Digits", "individual_digits": False}]},
}

NORMALIZERS = {
    "nfd-strip-accents-lower": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
    "nfkc": {"type": "NFKC"},
    "nfc": {"type": "NFC"},
    "nfkd": {"type": "NFKD"},
    "strip": {"type": "Strip", "strip_left": True, "strip_right": True},
    "strip-right": {"type": "Strip", "strip_left": False, "strip_right": True},
    "replace-string": {"type": "Replace", "pattern": {"String": "ll"}, "content": "LL-"},
    "replace-regex": {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
    "prepend": {"type": "Prepend", "prepend": "\u2581"},
    "bert": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": None, "lowercase": True},
    "bert-cased": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": False, "lowercase": False},
}

STAGE_TEXTS = [
    "Hello, world!  How are   you? 12345 and 3.14",
    "  Ünïcödé café, e\u0301te\u0301 ﬁne ＡＢＣ, naïve. ",
    "東京は日本の首都です。Привет, мир! Ελληνικά123",
    "tab\tnew\nline\r\n\u00a0nbsp\u3000end  ",
    "a" * 30 + "," + "b" * 5,
    "",
]


@pytest.mark.parametrize("name", sorted(PRE_TOKENIZERS))
def test_pre_tokenizer_options_equal_peer(name):
    ours, peer = made(pre_tokenizer=PRE_TOKENIZERS[name])
    for text in STAGE_TEXTS:
        assert_same(ours, peer, text)


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizer_options_equal_peer(name):
    ours, peer = made(normalizer=NORMALIZERS[name], pre_tokenizer=byte_level())
    for text in STAGE_TEXTS:
        assert_same(ours, peer, text)


@functools.cache
def metaspace_document() -> dict:
    with open(vocab_path("hf/llama-2.tokenizer.json"), encoding="utf-8") as stream:
        return json.load(stream)


@pytest.mark.parametrize("scheme", ["always", "first", "never"])
@pytest.mark.parametrize("split_pieces", [True, False])
def test_metaspace_schemes_equal_peer(scheme, split_pieces):
    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": scheme, "split": split_pieces}
    decoder = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": scheme, "split": split_pieces}
    ours, peer = made(metaspace_document(), normalizer=None, pre_tokenizer=metaspace, decoder=decoder)
    for text in [*STAGE_TEXTS, "<s> after a special token</s>x", " leading space"]:
        mine, theirs = assert_same(ours, peer, text)
        assert ours.decode(theirs.ids) == peer.decode(theirs.ids)


def template(single, pair):
    return {
        "type": "TemplateProcessing",
        "single": single,
        "pair": pair,
        "special_tokens": {
            "<|endoftext|>": {"id": "<|endoftext|>", "ids": [50256], "tokens": ["<|endoftext|>"]},
        },
    }


def seq(name, type_id):
    return {"Sequence": {"id": name, "type_id": type_id}}


def special(type_id):
    return {"SpecialToken": {"id": "<|endoftext|>", "type_id": type_id}}


POST_PROCESSORS = {
    "template": template([special(0), seq("A", 0)], [special(0), seq("A", 0), special(1), seq("B", 1), special(1)]),
    "bert": {"type": "BertProcessing", "sep": ["<|endoftext|>", 50256], "cls": ["!", 0]},
    "roberta": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", 50256], "cls": ["!", 0], "trim_offsets": True, "add_prefix_space": True},
    "byte-level": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
    "sequence": {"type": "Sequence", "processors": [
        {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        template([seq("A", 0), special(0)], [seq("A", 0), special(0), seq("B", 1), special(1)]),
    ]},
    "none": None,
}


@pytest.mark.parametrize("name", sorted(POST_PROCESSORS))
def test_pairs_with_every_post_processor_equal_peer(name):
    ours, peer = made(post_processor=POST_PROCESSORS[name], pre_tokenizer=byte_level(add_prefix_space=True))
    for first, second in [("Hello world", "and  more text"), ("", "x"), ("one", "")]:
        for add_special_tokens in (True, False):
            assert_same(ours, peer, first, second, add_special_tokens=add_special_tokens)
            assert ours.count(first, add_special_tokens=add_special_tokens) == len(peer.encode(first, add_special_tokens=add_special_tokens).ids)


def assert_counts_equal_peer(ours, peer, texts):
    # count() works out what truncation and padding leave of one text without encoding it.
    for text in texts:
        for add_special_tokens in (True, False):
            try:
                expected = len(peer.encode(text, add_special_tokens=add_special_tokens).ids)
            except Exception:
                with pytest.raises(ValueError):
                    ours.count(text, add_special_tokens=add_special_tokens)
                continue
            assert ours.count(text, add_special_tokens=add_special_tokens) == expected, text


LONG = "The quick brown fox jumps over the lazy dog, again and again, until the end of the text. " * 3
TRUNCATIONS = [
    dict(max_length=10),
    dict(max_length=20, stride=3),
    dict(max_length=20, stride=3, direction="left"),
    dict(max_length=30, stride=2, strategy="only_first"),
    dict(max_length=25, stride=1, strategy="only_second", direction="left"),
    dict(max_length=12, strategy="longest_first", direction="left"),
    dict(max_length=3),
    dict(max_length=2),
    dict(max_length=0),
]


@pytest.mark.parametrize("settings", TRUNCATIONS, ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
@pytest.mark.parametrize("processor", ["template", "none"])
def test_truncation_with_stride_and_both_directions_equals_peer(settings, processor):
    ours, peer = made(post_processor=POST_PROCESSORS[processor])
    ours.enable_truncation(**settings)
    peer.enable_truncation(**settings)
    assert ours.truncation == peer.truncation
    pairs = [(LONG, LONG[:60]), (LONG[:40], LONG), (LONG[:10], LONG)]
    for first, second in pairs:
        try:
            peer.encode(first, second)
        except Exception:
            # The peer refuses (a stride too long for what is left, a sequence too short
            # to lose enough): so do we, as a ValueError rather than a panic.
            with pytest.raises(ValueError):
                ours.encode(first, second)
            continue
        mine, theirs = assert_same(ours, peer, first, second)
        assert [o.offsets for o in mine.overflowing] == [o.offsets for o in theirs.overflowing]
        assert [o.type_ids for o in mine.overflowing] == [o.type_ids for o in theirs.overflowing]
    if settings.get("strategy") != "only_second":
        mine, theirs = assert_same(ours, peer, LONG)
        assert [o.tokens for o in mine.overflowing] == [o.tokens for o in theirs.overflowing]
    assert_counts_equal_peer(ours, peer, [LONG, LONG[:40], LONG[:10], ""])
    ours.no_truncation()
    assert ours.truncation is None and len(ours.encode(LONG)) > 12


PADDINGS = [
    dict(),
    dict(length=40, pad_id=7, pad_type_id=2, pad_token="<pad>"),
    dict(direction="left", pad_to_multiple_of=8),
    dict(length=5),
    # A pad token spelled as its id's own token.
    dict(length=30, pad_id=0, pad_token="!"),
]


@pytest.mark.parametrize("settings", PADDINGS, ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()) or "default")
def test_padding_equals_peer(settings):
    ours, peer = made(post_processor=POST_PROCESSORS["template"])
    ours.enable_padding(**settings)
    peer.enable_padding(**settings)
    assert ours.padding == peer.padding
    inputs = ["short", LONG[:100], ("a pair", "of texts"), ""]
    mine, theirs = ours.encode_batch(inputs), peer.encode_batch(inputs)
    for field in FIELDS:
        assert [getattr(e, field) for e in mine] == [getattr(e, field) for e in theirs], field
    assert_same(ours, peer, "one text")
    assert_counts_equal_peer(ours, peer, ["short", LONG[:100], ""])
    ours.no_padding()
    assert ours.padding is None and len(ours.encode("short")) < 5


def test_file_truncation_and_padding_are_read():
    truncation = {"direction": "Left", "max_length": 6, "strategy": "LongestFirst", "stride": 1}
    padding = {"strategy": {"Fixed": 9}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 3, "pad_type_id": 0, "pad_token": "$"}
    ours, peer = made(truncation=truncation, padding=padding)
    assert ours.truncation == peer.truncation and ours.padding == peer.padding
    assert_same(ours, peer, LONG)


def test_stride_not_below_the_length_left_is_a_value_error():
    ours, _ = made(post_processor=POST_PROCESSORS["template"])
    ours.enable_truncation(4, stride=3)
    with pytest.raises(ValueError, match="stride"):
        ours.encode(LONG)
    ours.enable_truncation(4, strategy="only_second")
    with pytest.raises(ValueError, match="only_second"):
        ours.encode(LONG)
    with pytest.raises(ValueError, match="strategy"):
        ours.enable_truncation(4, strategy="longest")
    with pytest.raises(ValueError, match="direction"):
        ours.enable_padding(direction="up")


# ---------------------------------------------------------------------------------------
# Files that cannot be honoured, hostile files, pickling


def test_every_unsupported_item_is_named_at_once():
    document = copy.deepcopy(gpt2_document())
    document["normalizer"] = {"type": "Sequence", "normalizers": [{"type": "Nmt"}, {"type": "NFC"}, {"type": "Foo"}]}
    document["pre_tokenizer"] = {"type": "Bar"}
    document["model"]["dropout"] = 0.5
    document["decoder"] = {"type": "Baz"}
    with pytest.raises(ValueError) as error:
        vellum_core.Tokenizer.from_str(json.dumps(document))
    message = str(error.value)
    for item in ['"Nmt"', '"Foo"', '"Bar"', "dropout", '"Baz"']:
        assert item in message


HOSTILE = {
    "deep-nesting": "[" * 100000 + "]" * 100000,
    "deep-object": '{"a":' * 50000 + "1" + "}" * 50000,
    "not-json": '{"model": ',
    "not-an-object": "[1, 2, 3]",
    "no-model": "{}",
    "model-not-object": '{"model": 5}',
    "vocab-wrong-type": '{"model": {"type": "BPE", "vocab": [1, 2], "merges": []}}',
    "negative-id": '{"model": {"type": "WordLevel", "vocab": {"a": -1}, "unk_token": "a"}}',
    "huge-id": '{"model": {"type": "WordLevel", "vocab": {"a": 99999999999999999999}, "unk_token": "a"}}',
    "added-tokens-wrong-type": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "added_tokens": {"x": 1}}',
    "added-token-no-id": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "added_tokens": [{"content": "x"}]}',
    "normalizer-wrong-type": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "normalizer": {"type": 7}}',
    "prepend-wrong-type": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "normalizer": {"type": "Prepend", "prepend": [1]}}',
    "sequence-not-list": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "pre_tokenizer": {"type": "Sequence", "pretokenizers": 3}}',
    "huge-padding": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "padding": {"strategy": {"Fixed": -4}}}',
    "huge-truncation": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "truncation": {"max_length": "x"}}',
    "bad-regex": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(("}, "behavior": "Isolated"}}',
    "delimiter-two-chars": '{"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}, "pre_tokenizer": {"type": "CharDelimiterSplit", "delimiter": "ab"}}',
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_file_is_a_value_error(name):
    with pytest.raises(ValueError):
        vellum_core.Tokenizer.from_str(HOSTILE[name])


def test_missing_file_is_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="cannot open"):
        vellum_core.Tokenizer.from_file(str(tmp_path / "absent.json"))


def test_pickle_and_copy_keep_the_pipeline_and_settings():
    ours, _ = made(post_processor=POST_PROCESSORS["template"])
    ours.enable_truncation(8, stride=2, direction="left")
    ours.enable_padding(length=12, pad_id=5)
    for copied in (pickle.loads(pickle.dumps(ours)), copy.deepcopy(ours), copy.copy(ours)):
        assert copied.truncation == ours.truncation and copied.padding == ours.padding
        mine, theirs = copied.encode(LONG), ours.encode(LONG)
        assert mine.ids == theirs.ids and mine.attention_mask == theirs.attention_mask
        assert [o.ids for o in mine.overflowing] == [o.ids for o in theirs.overflowing]


def test_wrong_argument_types_are_refused():
    ours, _ = made()
    with pytest.raises(TypeError):
        ours.encode(5)
    with pytest.raises(TypeError):
        ours.encode_batch("one text")
    with pytest.raises(ValueError):
        ours.encode_batch([("a", "b", "c")])
    with pytest.raises(ValueError):
        ours.encode("\ud800")
    with pytest.raises(ValueError):
        ours.encode_batch(["a"], num_threads=0)


def test_long_metaspace_pieces_equal_peer_with_and_without_merges_across_spaces():
    """A file without a pre-tokenizer gives the model its whole text as one piece. Where
    no token holds U+2581 after another character, no merge crosses such a boundary; a
    vocabulary with such a token must still merge across it."""
    base = {
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "\u2581"}, {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
        "pre_tokenizer": None,
        "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
                                                     {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
    }
    vocab = {"<unk>": 0, "\u2581": 1, "a": 2, "b": 3, "\u2581a": 4, "\u2581\u2581": 5, "ab": 6, "\u2581ab": 7}
    merges = ["\u2581 a", "a b", "\u2581a b", "\u2581 \u2581"]
    crossing_vocab = {**vocab, "b\u2581": 8, "b\u2581a": 9}
    crossing_merges = ["b \u2581", "b\u2581 a", *merges]
    text = " ".join(["ab", "a", "b  ab", "ba", "x"] * 80)
    for vocab_now, merges_now in [(vocab, merges), (crossing_vocab, crossing_merges)]:
        model = {"type": "BPE", "vocab": vocab_now, "merges": merges_now, "unk_token": "<unk>", "fuse_unk": True, "byte_fallback": False}
        ours, peer = made({"model": model, "added_tokens": []}, **base)
        mine, theirs = assert_same(ours, peer, text)
        assert ours.decode(theirs.ids) == peer.decode(theirs.ids)
    assert 9 in theirs.ids


@pytest.mark.parametrize("size", [127, 128, 200, 300])
def test_repeated_encodes_of_long_unknown_runs_keep_every_token(size):
    """A word of unknown characters gives one token per character; the second call, which
    may read the word cache, must give them all again."""
    model = {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "[UNK]": 3}, "merges": ["a b"], "unk_token": "[UNK]"}
    ours, peer = made({"model": model, "added_tokens": []}, normalizer=None, pre_tokenizer=None, decoder=None)
    text = "x" * size
    expected = peer.encode(text).ids
    assert [ours.encode(text).ids for _ in range(3)] == [expected] * 3
    assert [ours.count(text) for _ in range(2)] == [len(expected)] * 2
