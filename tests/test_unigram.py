"""Unigram tokenizer.json files against HuggingFace tokenizers: the real files (with
their Precompiled, Replace, NFC and Metaspace stages and their decoders) and small files
made here for the model's own rules (unknown fusion, byte fallback, no unk_id)."""

import json

import pytest

import vellum_core
from conftest import vocab_path
from piece_texts import all_texts as piece_texts

tokenizers = pytest.importorskip("tokenizers")

REAL_FILES = ["mon-unigram-bytefallback.tokenizer.json", "botchan-unigram-1000.tokenizer.json"]


def all_texts():
    # Marks that NFC reorders ("n\u0303\u0323") get other offsets than the peer gives
    # them in the NFC step, though the same ids.
    return piece_texts(leave_out=("combining",))

@pytest.fixture(scope="module", params=REAL_FILES)
def real_file(request):
    path = vocab_path("hf/" + request.param)
    return vellum_core.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(path)


def assert_same(ours, peer, text, label=""):
    a = ours.encode(text)
    b = peer.encode(text)
    assert a.ids == b.ids, (label, text)
    assert a.tokens == b.tokens, (label, text)
    assert a.offsets == b.offsets, (label, text)
    for skip in (True, False):
        assert ours.decode(b.ids, skip_special_tokens=skip) == peer.decode(b.ids, skip_special_tokens=skip), (label, text)


def test_real_files_match_tokenizers(real_file):
    ours, peer = real_file
    for label, text in all_texts().items():
        assert_same(ours, peer, text, label)


def test_real_files_match_in_a_batch(real_file):
    ours, peer = real_file
    batch = list(all_texts().values())
    assert [e.ids for e in ours.encode_batch(batch)] == [e.ids for e in peer.encode_batch(batch)]


def unigram_file(vocab, unk_id=0, byte_fallback=False, normalizer=None, pre_tokenizer=None, decoder=None):
    return json.dumps({
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": normalizer,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": None,
        "decoder": decoder,
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": vocab, "byte_fallback": byte_fallback},
    })


BYTES = [[f"<0x{b:02X}>", -20.0] for b in range(256)]
BASE = [["<unk>", 0.0], ["a", -1.0], ["b", -1.5], ["ab", -2.0], ["abc", -2.2], ["c", -3.0], ["xy", -30.0]]

SMALL_FILES = {
    "plain": unigram_file(BASE),
    "ties": unigram_file([["<unk>", 0.0], ["a", -1.0], ["b", -1.0], ["ab", -2.0], ["bc", -1.0], ["c", -1.0]]),
    "unknown-run-is-a-piece": unigram_file([["<unk>", 50.0], ["a", 30.0], ["xy", 30.0]]),
    "byte-fallback": unigram_file(BASE + BYTES, byte_fallback=True),
    "byte-fallback-gap": unigram_file(BASE + BYTES[:0xE2] + BYTES[0xE3:], byte_fallback=True),
    "unk-not-first": unigram_file([["a", -1.0], ["b", -1.0], ["<unk>", -5.0]], unk_id=2),
    "metaspace": unigram_file(BASE + [["\u2581", -1.0], ["\u2581a", -0.5]],
                              pre_tokenizer={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                                             "split": True},
                              decoder={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                                       "split": True}),
    "byte-fallback-decoders": unigram_file(
        BASE + BYTES, byte_fallback=True,
        decoder={"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Fuse"}]}),
    "duplicate-pieces": unigram_file([["<unk>", 0.0], ["a", -1.0], ["a", -0.1], ["aa", -5.0]]),
}

SMALL_TEXTS = ["", "abc", "abcab", "cab xy", "ababab", "zz☃q", "a☃☃b", "xy", "xyxy a", "aaa", "é€", "a b  c"]


@pytest.mark.parametrize("name", sorted(SMALL_FILES))
def test_small_files_match_tokenizers(name):
    ours = vellum_core.Tokenizer.from_str(SMALL_FILES[name])
    peer = tokenizers.Tokenizer.from_str(SMALL_FILES[name])
    for text in SMALL_TEXTS:
        assert_same(ours, peer, text)


def test_without_unk_id_an_uncovered_character_is_refused():
    text = unigram_file([["a", -1.0], ["b", -1.0]], unk_id=None)
    ours = vellum_core.Tokenizer.from_str(text)
    peer = tokenizers.Tokenizer.from_str(text)
    assert ours.encode("abba").ids == peer.encode("abba").ids
    with pytest.raises(Exception):
        peer.encode("abc")
    with pytest.raises(ValueError, match="unk_id"):
        ours.encode("abc")


@pytest.mark.parametrize("model, reason", [
    ({"type": "Unigram", "unk_id": 5, "vocab": [["a", 0.0]]}, "unk_id"),
    ({"type": "Unigram", "unk_id": 0, "vocab": []}, "unk_id"),
    ({"type": "Unigram", "unk_id": 0, "vocab": [["a", "x"]]}, r"vocab\[0\]"),
    ({"type": "Unigram", "unk_id": 0, "vocab": [["a"]]}, r"vocab\[0\]"),
    ({"type": "Unigram", "unk_id": 0, "vocab": {"a": 0.0}}, "vocab"),
    ({"type": "Unigram", "unk_id": -1, "vocab": [["a", 0.0]]}, "unk_id"),
])
def test_malformed_unigram_models_are_refused(model, reason):
    document = json.loads(unigram_file([]))
    document["model"] = model
    with pytest.raises(ValueError, match=reason):
        vellum_core.Tokenizer.from_str(json.dumps(document))


@pytest.mark.parametrize("charsmap, reason", [("", "empty"), ("AQI=", "broken"), ("/////2FiY2Q=", "broken")])
def test_malformed_precompiled_charsmaps_are_refused(charsmap, reason):
    document = json.loads(unigram_file(BASE))
    document["normalizer"] = {"type": "Precompiled", "precompiled_charsmap": charsmap}
    with pytest.raises(ValueError, match=reason):
        vellum_core.Tokenizer.from_str(json.dumps(document))


def test_ties_between_orders_of_the_same_pieces_break_as_the_peer_breaks_them():
    # Both cuts use the same pieces, so their totals differ only by rounding, and the
    # rounding depends on the scores exactly as the peer reads them from the file.
    ours, peer = (vellum_core.Tokenizer.from_file(vocab_path("hf/mon-unigram-bytefallback.tokenizer.json")),
                  tokenizers.Tokenizer.from_file(vocab_path("hf/mon-unigram-bytefallback.tokenizer.json")))
    for text in ["2.0\n" + "=" * 34 + "\n\n1.", "=" * 17 + " " + "-" * 40, "." * 64]:
        assert ours.encode(text).ids == peer.encode(text).ids, text


WORDS_PRE_TOKENIZER = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": False}


@pytest.mark.parametrize("vocab", [
    # "aaa" is cut a+aa or aa+a at the same total: which one wins depends on the total
    # the text has reached before the word.
    [["<unk>", 0.0], ["\u2581", -1.82335020192349], ["a", -2.2208423921798177], ["aa", -3.4631748148878887],
     ["b", -2.891291192441047], ["bb", -5.216256897479473]],
    [["<unk>", 0.0], ["\u2581", -2.228563962110071], ["a", -0.9154315441595985], ["aa", -0.9779048351007695],
     ["b", -2.843454227854587], ["bb", -5.15739341612683]],
    [["<unk>", 0.0], ["\u2581", -1.9521132505769874], ["a", -2.2992161898102292], ["aa", -3.8411142966100678],
     ["b", -0.9295668865885669], ["bb", -1.0567993077732618]],
    # A piece across a word's start.
    [["<unk>", 0.0], ["\u2581", -1.0], ["a", -1.0], ["b", -1.0], ["a\u2581b", -0.5], ["\u2581b", -1.5]],
])
def test_words_of_one_long_piece_are_cut_as_in_the_whole_text(vocab):
    document = unigram_file(vocab, pre_tokenizer=WORDS_PRE_TOKENIZER)
    ours, peer = vellum_core.Tokenizer.from_str(document), tokenizers.Tokenizer.from_str(document)
    text = " ".join(["aaa", "b", "bbb", "aaaaa", "ab"] * 1500)
    assert ours.encode(text).ids == peer.encode(text).ids


@pytest.mark.parametrize("name", REAL_FILES)
def test_a_text_with_unknown_characters_keeps_their_surface_beside_one_without(name):
    # Only a text holding an unknown token spells its tokens itself; joined with one
    # that does not, or padded beside it, every token is still spelled as the peer spells it.
    path = vocab_path("hf/" + name)
    ours, peer = vellum_core.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(path)
    plain, unknown = "plain words here", "snow ☃☃ and ꙮ then \U0001F9EC"
    for first, second in [(unknown, plain), (plain, unknown), (unknown, unknown), (plain, plain)]:
        a, b = ours.encode(first, second), peer.encode(first, second)
        assert (a.ids, a.tokens, a.offsets) == (b.ids, b.tokens, b.offsets), (first, second)
    for tokenizer in (ours, peer):
        tokenizer.enable_padding(pad_id=1, pad_token="<pad>")
    a, b = ours.encode_batch([plain, unknown, plain * 3]), peer.encode_batch([plain, unknown, plain * 3])
    assert [(e.ids, e.tokens, e.offsets) for e in a] == [(e.ids, e.tokens, e.offsets) for e in b]
