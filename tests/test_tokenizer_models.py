"""The models of vellum_core.Tokenizer (BPE over bytes and over characters, WordPiece,
WordLevel) held against HuggingFace tokenizers: on the real files that run each of them,
and on small files for the options that no real file sets. A model option the library
cannot honour, or a member of the wrong type, must fail the load with a ValueError that
names it."""

import json

import pytest
import tokenizers

import samples
import vellum_core
from conftest import vocab_path
from tokenizer_documents import assert_same_encoding, both, document, whitespace_split

# The real files whose models these are: SentencePiece-style BPE with byte fallback and
# fused unknowns (Llama 2, Mistral, botchan), byte-level BPE with an end-of-word suffix
# (CLIP) or raw-Unicode keys (Command-R), character BPE with an unknown token
# (tortoise), WordPiece (MiniLM), byte-level BPE behind other pre-tokenizers (Falcon,
# OLMo 2).
REAL_FILES = [
    "llama-2.tokenizer.json",
    "mistral-v7-metaspace.tokenizer.json",
    "botchan-bpe-1000.tokenizer.json",
    "clip-vit.tokenizer.json",
    "tortoise-tts.tokenizer.json",
    "all-MiniLM-L6-v2.tokenizer.json",
    "falcon.tokenizer.json",
    "olmo2-dolma2.tokenizer.json",
    "command-r.tokenizer.json",
]

EDGE_TEXTS = ["", " ", "a", "Hello", "  two  spaces ", "x\u2581y", "\U0001F600\u00e9\u4e2d", "<unk> [UNK] </s>"]


def loaded(file_name: str):
    path = vocab_path("hf/" + file_name)
    ours = vellum_core.Tokenizer.from_file(path)
    peer = tokenizers.Tokenizer.from_file(path)
    # Truncation and padding are for their own tests; here every token counts.
    ours.no_truncation()
    ours.no_padding()
    peer.no_truncation()
    peer.no_padding()
    return ours, peer


_loaded = {}


def cached(file_name: str):
    if file_name not in _loaded:
        _loaded[file_name] = loaded(file_name)
    return _loaded[file_name]


@pytest.mark.bulk
@pytest.mark.parametrize("name", samples.NAMES)
@pytest.mark.parametrize("file_name", REAL_FILES)
def test_real_file_equals_peer(file_name, name):
    ours, peer = cached(file_name)
    text = samples.texts()[name]
    for add_special_tokens in (False, True):
        assert_same_encoding(ours.encode(text, add_special_tokens=add_special_tokens),
                             peer.encode(text, add_special_tokens=add_special_tokens), add_special_tokens)
    ids = peer.encode(text).ids
    for skip in (True, False):
        assert ours.decode(ids, skip_special_tokens=skip) == peer.decode(ids, skip_special_tokens=skip)


@pytest.mark.parametrize("file_name", REAL_FILES)
def test_real_file_edges_and_vocabulary(file_name):
    ours, peer = cached(file_name)
    for text in EDGE_TEXTS:
        assert_same_encoding(ours.encode(text), peer.encode(text), repr(text))
    assert ours.get_vocab_size(with_added_tokens=False) == peer.get_vocab_size(with_added_tokens=False)
    vocab = peer.get_vocab(with_added_tokens=False)
    for token in sorted(vocab)[:: max(1, len(vocab) // 500)]:
        assert ours.token_to_id(token) == vocab[token]
        assert ours.id_to_token(vocab[token]) == peer.id_to_token(vocab[token])


# ---------------------------------------------------------------------------------------
# BPE options on small files

CHARS = ["<unk>", "a", "b", "c", "x", "ab", "abc", "bc", "\u2581", "\u2581a", "<0xE2>", "<0x82>", "<0xAC>", "<0x41>"]


def bpe(vocab: list[str], merges: list, **options) -> dict:
    return {"type": "BPE", "vocab": {token: i for i, token in enumerate(vocab)}, "merges": merges, **options}


BPE_CASES = {
    # Unknown characters give nothing, and the ranges after them move up, as the peer's do.
    "no unknown token": (bpe(CHARS, ["a b", "ab c"]), ["abc", "a?b c", "?abc", "ab??", "\u00e9a"]),
    "unknown token": (bpe(CHARS, ["a b", "ab c"], unk_token="<unk>"), ["a??b", "?", "ab?c", "\u00e9\u00e9"]),
    "fused unknowns": (bpe(CHARS, ["a b", "ab c"], unk_token="<unk>", fuse_unk=True), ["a??b", "??", "a?b?", "\u00e9\u00e9a"]),
    # The three bytes of the euro sign are tokens; those of U+00E9 are not.
    "byte fallback": (bpe(CHARS, ["a b"], byte_fallback=True), ["a\u20acb", "\u20ac\u20ac", "a\u00e9b"]),
    "byte fallback then unknown": (bpe(CHARS, ["a b"], byte_fallback=True, unk_token="<unk>", fuse_unk=True),
                                   ["a\u20acb", "\u00e9\u00e9\u20ac", "x\u00e9"]),
    "unknown merges": (bpe(CHARS + ["<unk>a"], ["<unk> a"], unk_token="<unk>"), ["?a", "??a"]),
    # A byte-fallback token merged: the merged token covers two bytes, not its spelling's.
    "byte fallback merges": (bpe(CHARS + ["<0x41>a"], ["<0x41> a"], byte_fallback=True), ["Aa", "xAab", "AAa"]),
    "continuing subword prefix": (
        bpe(["[UNK]", "a", "b", "##a", "##b", "##c", "ab", "abc", "##ab"], ["a ##b", "ab ##c", "##a ##b"],
            continuing_subword_prefix="##", unk_token="[UNK]"),
        ["abc", "ab", "ba", "aq", "cab", "bab"],
    ),
    "end of word suffix": (
        bpe(["<unk>", "a", "b", "c", "a</w>", "b</w>", "c</w>", "ab</w>", "ab", "abc</w>"], ["a b</w>", "a b", "ab c</w>"],
            end_of_word_suffix="</w>", unk_token="<unk>"),
        ["ab", "abc", "a", "abab", "ba"],
    ),
    "ignore merges": (bpe(CHARS, ["b c", "a b"], ignore_merges=True), ["abc", "ab", "bc"]),
    "merges apply without ignore_merges": (bpe(CHARS, ["b c", "a b"]), ["abc", "ab"]),
    "dropout zero": (bpe(CHARS, ["a b"], dropout=0.0), ["abc"]),
    "dropout null": (bpe(CHARS, ["a b"], dropout=None), ["abc"]),
    # A whole text as one piece, SentencePiece's way: merges within words only, so the
    # piece may be cut into words before each U+2581; dropped characters still move the
    # ranges of every later word.
    "metaspace words": (bpe(CHARS + ["\u2581\u2581", "\u2581ab"], ["a b", "\u2581 a", "\u2581 \u2581", "\u2581a b"]),
                        ["\u2581ab\u2581a?\u2581\u2581ab\u2581\u2581\u2581b?\u2581", "\u2581", "?\u2581ab", "ab\u2581",
                         "\u2581ab?\u2581b" * 100]),
    # A merge across the start of a word: no cut.
    "metaspace merge across words": (bpe(CHARS + ["a\u2581", "a\u2581a"], ["a \u2581", "a\u2581 a", "\u2581 a"]),
                                     ["\u2581a\u2581a", "a\u2581a\u2581a", "b\u2581a"]),
    "merges as pairs": (bpe(CHARS, [["a", "b"], ["ab", "c"]]), ["abc"]),
    "no merges": (bpe(CHARS, []), ["abc"]),
}


@pytest.mark.parametrize("case", sorted(BPE_CASES))
def test_bpe_option_equals_peer(case):
    model, texts = BPE_CASES[case]
    ours, peer = both(document(model, pre_tokenizer=whitespace_split()))
    for text in texts + [" ".join(texts)]:
        assert_same_encoding(ours.encode(text), peer.encode(text), repr(text))


def test_words_of_many_fallback_tokens_come_back_whole_from_the_cache():
    """Behind a prefix, byte fallback gives more tokens than a word has bytes; a word that
    the cache could not hold whole must not come back cut short on a later call."""
    model = bpe(["[UNK]", "a", "<0x23>", "<0xC3>", "<0xA9>"], [], continuing_subword_prefix="##", byte_fallback=True,
                unk_token="[UNK]")
    ours, peer = both(document(model, pre_tokenizer=whitespace_split()))
    for text in ["\u00e9" * 60, "a" + "\u00e9" * 40, "\u00e9" * 20]:
        # The peer's ranges for these run past the word's bytes; the ids are the point.
        expected = peer.encode(text)
        for _ in range(3):
            encoding = ours.encode(text)
            assert (encoding.ids, encoding.tokens) == (expected.ids, expected.tokens)


def test_byte_level_model_takes_raw_bytes():
    """A byte-level file whose vocabulary lacks some single bytes falls back to the
    peer's character walk, and still spells its tokens in the alphabet."""
    vocab = ["a", "b", "\u0120", "\u0120a", "ab"]
    model = bpe(vocab, ["\u0120 a", "a b"])
    pre = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    ours, peer = both(document(model, pre_tokenizer=pre, decoder={**pre, "type": "ByteLevel"}))
    for text in ["ab ab", " a", "ab\u00e9 a", "zz"]:
        assert_same_encoding(ours.encode(text), peer.encode(text), repr(text))
        ids = peer.encode(text).ids
        assert ours.decode(ids) == peer.decode(ids)


# ---------------------------------------------------------------------------------------
# WordPiece and WordLevel on small files

WORDPIECE_VOCAB = ["[UNK]", "un", "##aff", "##able", "a", "##b", "\u00e9", "##\u00e9", "@@b", "@@\u00e9", "##"]

WORDPIECE_DEFAULTS = {"unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100}
WORDPIECE_CASES = {
    "defaults": WORDPIECE_DEFAULTS,
    "short words only": {**WORDPIECE_DEFAULTS, "max_input_chars_per_word": 4},
    "other prefix": {**WORDPIECE_DEFAULTS, "continuing_subword_prefix": "@@"},
    "unknown token absent from the vocabulary": {**WORDPIECE_DEFAULTS, "unk_token": "[MISSING]"},
}


@pytest.mark.parametrize("case", sorted(WORDPIECE_CASES))
def test_wordpiece_option_equals_peer(case):
    model = {"type": "WordPiece", "vocab": {t: i for i, t in enumerate(WORDPIECE_VOCAB)}, **WORDPIECE_CASES[case]}
    ours, peer = both(document(model, pre_tokenizer=whitespace_split()))
    texts = ["unaffable", "unaffablex", "aaaa", "ab ab\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9", "a\u00e9b", "q", "[UNK]",
             "qqqqq"]
    # The words again, all in one text, twice: from the word cache the second time.
    for text in texts + [" ".join(texts * 2)] * 2:
        try:
            expected = peer.encode(text)
        except Exception:  # the peer fails a word it cannot cut without an unknown token
            assert case == "unknown token absent from the vocabulary"
            assert len(ours.encode(text).ids) <= len(text)
            continue
        assert_same_encoding(ours.encode(text), expected, repr(text))


def test_wordlevel_equals_peer():
    model = {"type": "WordLevel", "vocab": {"[UNK]": 0, "hello": 1, "world": 2, "\u00e9t\u00e9": 3}, "unk_token": "[UNK]"}
    ours, peer = both(document(model, pre_tokenizer=whitespace_split()))
    for text in ["hello world", "hello there world", "\u00e9t\u00e9 x", ""]:
        assert_same_encoding(ours.encode(text), peer.encode(text), repr(text))


# ---------------------------------------------------------------------------------------
# What a file may not declare


def test_every_unsupported_item_is_named():
    doc = document(bpe(CHARS, ["a b"], dropout=0.1), decoder={"type": "NoSuchDecoder"},
                   post_processor={"type": "NoSuchProcessor"})
    with pytest.raises(ValueError) as raised:
        vellum_core.Tokenizer.from_str(json.dumps(doc))
    message = str(raised.value)
    for item in ("model.dropout 0.1", '"NoSuchDecoder"', '"NoSuchProcessor"'):
        assert item in message


@pytest.mark.parametrize(
    ("model", "named"),
    [
        (bpe(CHARS, ["a b"], unk_token=5), "model.unk_token"),
        (bpe(CHARS, ["a b"], fuse_unk="yes"), "model.fuse_unk"),
        (bpe(CHARS, ["a b c"]), "model.merges[0]"),
        (bpe(CHARS, [["a"]]), "model.merges[0]"),
        (bpe(CHARS, ["a q"]), "model.merges[0]"),
        (bpe(CHARS, [], dropout="high"), "model.dropout"),
        ({"type": "BPE", "vocab": {"a": -1}, "merges": []}, "model.vocab"),
        ({"type": "BPE", "vocab": {"a": 2**31}, "merges": []}, "model.vocab"),
        ({"type": "BPE", "vocab": ["a"], "merges": []}, "model.vocab"),
        ({"type": "WordPiece", "vocab": {"a": 0}, "max_input_chars_per_word": -1}, "model.max_input_chars_per_word"),
        ({"type": "WordLevel", "vocab": {"a": "0"}}, "model.vocab"),
        ({"type": "Mystery", "vocab": {}}, 'model type "Mystery"'),
    ],
)
def test_malformed_model_is_a_value_error_naming_it(model, named):
    with pytest.raises(ValueError, match=named.replace("[", r"\[").replace("]", r"\]")):
        vellum_core.Tokenizer.from_str(json.dumps(document(model)))
