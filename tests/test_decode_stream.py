"""decode_stream: ids decoded one at a time give, step by step, exactly what Python's
incremental UTF-8 decoder with errors="replace" gives for their bytes, so that all steps
and flush together equal decode(ids, errors="replace") and no step returns part of a
character or replaces bytes that a later id completes. On single bytes of every value,
on the real rank files over texts of every script with invalid byte runs, on random
id sequences, and on WordPiece."""

import codecs
import functools
import gc
import random

import pytest

import samples
from conftest import byte_vocab, vocab_path, write_tiktoken
from vellum_core import BPETokenizer, WordPieceTokenizer

# Bytes that can never start or continue a character, and valid prefixes that the next
# byte may or may not complete: overlong and surrogate leads, truncated 2-, 3- and 4-byte
# forms, and leads whose second byte is out of their range.
INVALID_RUNS = [b"\xff", b"\xc0\xaf", b"\xe2\x82", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80",
                b"\xe0\x80", b"\x80\x80", b"\xf5", b"\xc2", b"\xf0\x8f"]


def stream_steps(stream, ids):
    return [stream.step(i) for i in ids] + [stream.flush()]


@functools.cache
def proper_prefixes() -> frozenset[bytes]:
    """Every byte string that a valid UTF-8 character of two bytes or more starts with."""
    found = set()
    for code_point in range(0x80, 0x110000):
        if 0xD800 <= code_point <= 0xDFFF:
            continue
        encoded = chr(code_point).encode()
        found.update(encoded[:k] for k in range(1, len(encoded)))
    return frozenset(found)


def final_text(data: bytes) -> str:
    """What is settled of decode(data, errors="replace") once `data` has arrived: all of
    it but a last incomplete character, which the next bytes may still complete."""
    for length in (3, 2, 1):
        if len(data) >= length and data[-length:] in proper_prefixes():
            return data[:-length].decode("utf-8", "replace")
    return data.decode("utf-8", "replace")


def expected_steps(pieces):
    """What each piece of bytes settles, then what is left at the end. The settled text is
    CPython's too: its incremental decoder agrees at the end, though it may hold back an
    invalid run (a surrogate's lead, for surrogatepass) one step longer."""
    steps, data, done = [], b"", ""
    for piece in pieces:
        data += piece
        settled = final_text(data)
        assert settled.startswith(done)
        steps.append(settled[len(done):] or None)
        done = settled
    whole = data.decode("utf-8", "replace")
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    assert "".join(decoder.decode(piece) for piece in pieces) + decoder.decode(b"", final=True) == whole
    return steps + [whole[len(done):]]


def assert_streams_like_python(tokenizer, ids, piece_of):
    steps = stream_steps(tokenizer.decode_stream(), ids)
    assert steps == expected_steps([piece_of(i) for i in ids])
    assert "".join(s for s in steps if s) == tokenizer.decode(ids, errors="replace")


@pytest.fixture(scope="module")
def bytes_tokenizer(tmp_path_factory):
    """Every byte is a token whose id is its value; 256 and 257 are "é" and "€"."""
    path = tmp_path_factory.mktemp("stream") / "bytes.tiktoken"
    tokens = byte_vocab() | {"é".encode(): 256, "€".encode(): 257}
    return BPETokenizer.from_tiktoken_file(write_tiktoken(path, tokens), special_tokens={"<|end|>": 300})


def piece_of_bytes(i):
    return bytes([i]) if 0 <= i < 256 else {256: "é".encode(), 257: "€".encode(), 300: b"<|end|>"}.get(i, b"")


def test_every_pair_and_triple_of_bytes(bytes_tokenizer):
    heads = list(range(0x80, 0x100)) + [0x41]
    for first in heads:
        for second in range(0x100):
            assert_streams_like_python(bytes_tokenizer, [first, second], piece_of_bytes)
    rng = random.Random(7)
    for _ in range(20_000):
        ids = [rng.choice(heads) for _ in range(rng.randint(1, 6))] + [rng.randrange(0x100)]
        assert_streams_like_python(bytes_tokenizer, ids, piece_of_bytes)


def test_random_byte_runs_with_whole_characters_and_unknown_ids(bytes_tokenizer):
    rng = random.Random(11)
    for _ in range(3000):
        ids = []
        for _ in range(rng.randint(0, 40)):
            kind = rng.random()
            if kind < 0.5:
                ids.append(rng.randrange(0x80, 0x100))
            elif kind < 0.7:
                ids.extend(rng.choice(INVALID_RUNS))
            elif kind < 0.8:
                ids.extend(b"\xf0\x9f\x98\x80")
            elif kind < 0.9:
                ids.append(rng.choice([256, 257, 300]))
            else:
                ids.append(rng.choice([999, -1, 258]))  # no token: nothing, like decode
        assert_streams_like_python(bytes_tokenizer, ids, piece_of_bytes)


def test_step_results_and_flush(bytes_tokenizer):
    stream = bytes_tokenizer.decode_stream()
    assert [stream.step(i) for i in b"\xf0\x9f\x98"] == [None, None, None]
    assert stream.step(0x80) == "\U0001f600"
    assert stream.step(999) is None
    assert [stream.step(i) for i in b"\xe2\x82"] == [None, None]
    assert stream.flush() == "\ufffd"
    assert stream.flush() == ""
    # After a flush the stream goes on with the same text.
    assert stream.step(0x41) == "A"
    assert stream.step(0xE2) is None
    assert stream.step(0x41) == "\ufffdA"


def test_special_tokens_kept_or_skipped(bytes_tokenizer):
    ids = [0x61, 300, 0xE2, 0x82, 300, 0xAC]
    assert "".join(s for s in stream_steps(bytes_tokenizer.decode_stream(), ids) if s) == "a<|end|>\ufffd<|end|>\ufffd"
    skipped = stream_steps(bytes_tokenizer.decode_stream(skip_special_tokens=True), ids)
    assert "".join(s for s in skipped if s) == "a€"


def test_the_stream_keeps_its_tokenizer_alive(tmp_path):
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "b.tiktoken", byte_vocab()))
    stream = tokenizer.decode_stream()
    del tokenizer
    gc.collect()
    assert [stream.step(i) for i in b"ok"] == ["o", "k"]


@pytest.fixture(scope="module", params=["cl100k_base", "o200k_base"])
def real(request):
    return BPETokenizer.from_tiktoken_file(vocab_path(f"{request.param}.tiktoken"), pattern=request.param)


def test_real_vocabularies_over_every_script_with_invalid_runs(real):
    rng = random.Random(3)
    byte_ids = [real.encode_single_token(bytes([b])) for b in range(256)]
    for name, text in samples.texts().items():
        ids = real.encode(text)
        # Invalid runs as single-byte ids, spliced in at random places, some inside the
        # bytes of a character.
        for _ in range(len(ids) // 20 + 1):
            run = [byte_ids[b] for b in rng.choice(INVALID_RUNS)]
            at = rng.randrange(len(ids) + 1)
            ids[at:at] = run
        assert_streams_like_python(real, ids, real.decode_single_token_bytes)


def test_random_id_sequences(real):
    rng = random.Random(5)
    for _ in range(300):
        ids = [rng.randrange(real.n_vocab + 50) for _ in range(rng.randint(0, 60))]
        known = [i for i in ids if i < real.n_vocab and i in VALID_IDS(real)]
        steps = stream_steps(real.decode_stream(), ids)
        assert steps == expected_steps([real.decode_bytes([i]) if i in VALID_IDS(real) else b"" for i in ids])
        assert "".join(s for s in steps if s) == real.decode(known, errors="replace")


_valid = {}


def VALID_IDS(tokenizer):  # noqa: N802 - a cached table, read as a constant
    key = id(tokenizer)
    if key not in _valid:
        _valid[key] = {i for i in range(tokenizer.n_vocab) if _has_token(tokenizer, i)}
    return _valid[key]


def _has_token(tokenizer, i):
    try:
        tokenizer.decode_single_token_bytes(i)
        return True
    except KeyError:
        return False


@pytest.mark.parametrize("lowercase", [None, True])
@pytest.mark.parametrize("skip", [False, True])
def test_wordpiece_streams_its_decode(lowercase, skip):
    path = vocab_path("wordpiece-vocab.txt")
    tokenizer = WordPieceTokenizer(path) if lowercase is None else WordPieceTokenizer(path, lowercase=lowercase)
    rng = random.Random(2)
    for text in list(samples.texts().values()) + ["[CLS] un ##aff ##able , don't stop ."]:
        ids = tokenizer.encode(text, add_special_tokens=lowercase is not None)
        for trial in (ids, [rng.randrange(30_600) for _ in range(200)]):
            steps = stream_steps(tokenizer.decode_stream(skip_special_tokens=skip), trial)
            whole = tokenizer.decode(trial, skip_special_tokens=skip)
            assert "".join(s for s in steps if s) == whole
            # Each step ends where the text so far is final: a prefix of the whole.
            done = ""
            for step in steps:
                done += step or ""
                assert whole.startswith(done)


def test_step_reads_its_id_as_the_other_members_do(bytes_tokenizer):
    import pickle

    stream = bytes_tokenizer.decode_stream()
    assert [stream.step(True), stream.step(0x41)] == ["\x01", "A"]
    for bad in ["a", 1.0, 2**31, None]:
        with pytest.raises(TypeError, match="step\\(\\) takes an id"):
            stream.step(bad)
    with pytest.raises(TypeError):
        type(stream)()
    with pytest.raises(TypeError):
        pickle.dumps(stream)
    # Its members are its own: step cannot be replaced under the streams.
    with pytest.raises(TypeError):
        type(stream).step = lambda self, id: None


def test_a_stream_kept_on_its_tokenizer_goes_with_it():
    # A stream held by an attribute of its own tokenizer (an instance of a subclass) makes
    # a cycle, which the collector frees; streams made and dropped leave their type whole.
    import weakref

    class Kept(BPETokenizer):
        pass

    gone = []
    for _ in range(3):
        tokenizer = Kept()
        tokenizer.stream = tokenizer.decode_stream()
        gone.append(weakref.ref(tokenizer))
        del tokenizer
    for _ in range(10_000):
        BPETokenizer().decode_stream()
    gc.collect()
    assert [ref() for ref in gone] == [None] * 3
    assert type(BPETokenizer().decode_stream()).__name__ == "DecodeStream"


def test_a_repeated_id_gives_its_text_again_after_incomplete_characters(bytes_tokenizer):
    # The texts a stream keeps for repeated ids must not leak across a pending character.
    stream = bytes_tokenizer.decode_stream()
    ids = [0x61, 257, 257, 0xE2, 257, 0x82, 0xAC, 257, 0xF0, 0x61, 257, 256]
    steps = [stream.step(i) for i in ids] + [stream.flush()]
    assert steps == expected_steps([piece_of_bytes(i) for i in ids])


def test_a_long_stream_of_many_distinct_ids(real):
    # Enough distinct ids to grow the kept texts to their limit and push texts out of
    # it, interleaved with incomplete characters, in one stream.
    rng = random.Random(9)
    byte_ids = [real.encode_single_token(bytes([b])) for b in (0xE2, 0x82, 0xAC, 0xF0)]
    pool = sorted(VALID_IDS(real))
    ids = [rng.choice(pool) if rng.random() < 0.97 else rng.choice(byte_ids) for _ in range(60_000)]
    ids += ids[:20_000]
    stream = real.decode_stream()
    text = "".join(s for s in (stream.step(i) for i in ids) if s) + stream.flush()
    assert text == real.decode(ids, errors="replace")


def test_streams_of_a_tokenizer_share_kept_texts_until_it_goes(tmp_path):
    # A repeated id's text is the str kept from its first step, for later streams of the
    # same tokenizer too (not for a stream that skips special tokens); the kept texts go
    # with the tokenizer. Longer than one character: CPython shares those of one.
    import sys

    tokens = byte_vocab() | {b"hello": 256, b" world": 257}
    tokenizer = BPETokenizer.from_tiktoken_file(write_tiktoken(tmp_path / "b.tiktoken", tokens))
    stream = tokenizer.decode_stream()
    texts = [stream.step(i) for i in [256, 257, 256, 257]]
    kept = texts[1]
    later = tokenizer.decode_stream()
    assert [later.step(i) for i in [0x41, 257]] == ["A", " world"]
    assert texts[3] is kept and later.step(257) is kept
    skipping = tokenizer.decode_stream(skip_special_tokens=True)
    assert [skipping.step(i) for i in [0x41, 257]] == ["A", " world"]
    assert skipping.step(257) is not kept
    del stream, later, skipping, texts
    gc.collect()
    assert sys.getrefcount(kept) == 3  # this name, the call's argument and the kept texts
    del tokenizer
    gc.collect()
    assert sys.getrefcount(kept) == 2
