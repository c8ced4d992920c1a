"""The word caches change how fast a call is, never what it returns: calls that reuse a
cache, alternate between tokenizers, run on many threads, or fill a cache until it starts
over all give tiktoken's ids on the real vocabularies."""

import gc
import random
import threading

import pytest

from conftest import vocab_path
from subjects import registry_pattern
from vellum_core import BPETokenizer

NAMES = ("cl100k_base", "o200k_base")


def many_distinct_words(seed: int, count: int = 45_000) -> str:
    """More distinct pre-tokens than one cache keeps, in several scripts, with words of
    every length up to past the longest that is kept (255 bytes)."""
    rng = random.Random(seed)
    alphabets = ["abcdefghijklmnopqrstuvwxyz", "абвгдежзиклмнопрстуф", "αβγδεζηθικλμνξοπρστ", "的一是不了人我在有他这中"]
    words = []
    for _ in range(count):
        letters = rng.choice(alphabets)
        words.append("".join(rng.choice(letters) for _ in range(rng.randrange(2, 12))))
    for length in (254, 255, 256, 300):
        words.append("x" * length)  # one pre-token of that many bytes
        words.append("é" * (length // 2))
    rng.shuffle(words)
    return " ".join(words)


def mismatches_on_threads(tokenizers, texts, expected, threads: int, step: int) -> list:
    """Encodes every text with every tokenizer on that many threads at once, each thread
    starting at its own offset and going `step` texts at a time (wrapping round); gives
    the (name, index) of each result that differs from `expected[name][index]`."""
    failures = []

    def work(offset):
        for k in range(len(texts)):
            i = (k * step + offset) % len(texts)
            for name, tok in tokenizers.items():
                if tok.encode(texts[i]) != expected[name][i]:
                    failures.append((name, i))

    workers = [threading.Thread(target=work, args=(offset,)) for offset in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return failures


@pytest.fixture(scope="module")
def peers():
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    out = {}
    for name in NAMES:
        path = vocab_path(f"{name}.tiktoken")
        out[name] = (path, tiktoken.Encoding(name, pat_str=registry_pattern(name),
                                             mergeable_ranks=load_tiktoken_bpe(path), special_tokens={}))
    return out


@pytest.fixture(scope="module")
def texts():
    return [many_distinct_words(seed) for seed in range(2)]


@pytest.mark.bulk
def test_caches_that_fill_up_and_alternate_between_vocabularies_keep_the_ids(peers, texts):
    expected = {(name, i): peer.encode_ordinary(text) for name, (_, peer) in peers.items() for i, text in enumerate(texts)}
    # More tokenizers than caches are kept idle, so caches are also dropped and reused.
    tokenizers = [(name, BPETokenizer.from_tiktoken_file(path, pattern=name)) for name, (path, _) in peers.items()] * 5
    for round_ in range(2):
        for name, tok in tokenizers:
            for i, text in enumerate(texts):
                assert tok.encode(text) == expected[name, i], (name, i, round_)
                assert tok.count(text) == len(expected[name, i])


def test_threads_sharing_tokenizers_and_caches_give_serial_ids(peers, texts):
    tokenizers = {name: BPETokenizer.from_tiktoken_file(path, pattern=name) for name, (path, _) in peers.items()}
    pieces = [text[k : k + 20_000] for text in texts for k in range(0, len(text), 20_000)]
    expected = {name: [peer.encode_ordinary(piece) for piece in pieces] for name, (_, peer) in peers.items()}
    assert mismatches_on_threads(tokenizers, pieces, expected, threads=4, step=1) == []
    for name, tok in tokenizers.items():
        assert tok.encode_batch(pieces, num_threads=3) == expected[name]


def test_a_tokenizer_made_after_another_is_freed_never_sees_its_entries(tmp_path, peers):
    from conftest import write_tiktoken

    path, peer = peers["cl100k_base"]
    text = "token caches hold words"
    single_bytes = write_tiktoken(tmp_path / "bytes.tiktoken", {bytes([b]): b for b in range(256)})
    for _ in range(3):
        tok = BPETokenizer.from_tiktoken_file(path, pattern="cl100k_base")
        assert tok.encode(text) == peer.encode_ordinary(text)
        del tok  # the next one may well take its memory
        gc.collect()
        other = BPETokenizer.from_tiktoken_file(single_bytes, pattern="cl100k_base")
        assert other.encode(text) == list(text.encode())
        del other
        gc.collect()


def test_many_short_calls_on_eight_threads_keep_the_ids(peers):
    # Short calls, as dataset rows make, on eight Python threads and then eight native
    # ones, over three tokenizers (more than a thread keeps caches for) and more distinct
    # words than one cache holds: the threads' caches are taken, given up, filled and
    # made the shared cache while the other threads read theirs.
    words = many_distinct_words(seed=7, count=36_000).split(" ")
    rows = [" ".join(words[i : i + 5]) for i in range(0, len(words), 5)]
    subjects = [(name, BPETokenizer.from_tiktoken_file(path, pattern=name)) for name, (path, _) in peers.items()]
    subjects.append(("cl100k_base", BPETokenizer.from_tiktoken_file(peers["cl100k_base"][0], pattern="cl100k_base")))
    expected = {name: [peer.encode_ordinary(row) for row in rows] for name, (_, peer) in peers.items()}
    failures = []

    def work(offset):
        for k in range(0, len(rows), 2):
            i = (k + offset * 911) % len(rows)
            name, tok = subjects[(k + offset) % len(subjects)]
            if tok.encode(rows[i]) != expected[name][i]:
                failures.append((name, i))

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for name, tok in subjects:
        assert tok.encode_batch(rows, num_threads=8) == expected[name]
        assert tok.count_batch(rows, num_threads=8) == [len(ids) for ids in expected[name]]


@pytest.fixture
def word_cache_limit():
    """Sets the process's word cache bound for one test, and puts the old one back."""
    import vellum_core

    old = vellum_core.word_cache_limit()
    yield vellum_core.set_word_cache_limit
    vellum_core.set_word_cache_limit(old)


def fresh_caches(peers):
    """Two new tokenizers, each used once on this thread: the caches the thread held for
    earlier ones are given up, and what the caches hold now is a small base."""
    import vellum_core

    tokenizers = {name: BPETokenizer.from_tiktoken_file(path, pattern=name) for name, (path, _) in peers.items()}
    gc.collect()
    for tok in tokenizers.values():
        tok.encode("a few words")
    return tokenizers, vellum_core.word_cache_bytes()


@pytest.mark.parametrize("room", [0, 2 << 20, None], ids=["nothing", "2 MiB", "default"])
def test_the_caches_grow_to_their_bound_and_no_further(peers, texts, word_cache_limit, room):
    import vellum_core

    tokenizers, base = fresh_caches(peers)
    if room is not None:
        word_cache_limit(base + room)
    for name, tok in tokenizers.items():
        for text in texts:
            assert tok.encode(text) == peers[name][1].encode_ordinary(text), name
    held = vellum_core.word_cache_bytes()
    if room is None:
        # 45,000 distinct words each, more than a cache of 32,768 words would keep.
        assert held - base > 12 << 20
        assert held <= vellum_core.word_cache_limit() == 256 << 20
    else:
        # Past the bound only the small table that every cache may hold.
        assert held <= base + room + (1 << 20)


def test_many_threads_at_a_tight_bound_keep_the_ids(peers, word_cache_limit):
    words = many_distinct_words(seed=11, count=20_000).split(" ")
    rows = [" ".join(words[i : i + 40]) for i in range(0, len(words), 40)]
    tokenizers, base = fresh_caches(peers)
    word_cache_limit(base + (1 << 20))
    expected = {name: [peer.encode_ordinary(row) for row in rows] for name, (_, peer) in peers.items()}
    assert mismatches_on_threads(tokenizers, rows, expected, threads=6, step=7) == []


def test_the_bound_is_a_number_of_bytes(word_cache_limit):
    import subprocess
    import sys

    import vellum_core

    fresh = subprocess.run([sys.executable, "-c", "import vellum_core; print(vellum_core.word_cache_limit())"],
                           capture_output=True, text=True, check=True)
    assert int(fresh.stdout) == 256 << 20
    word_cache_limit(12345)
    assert vellum_core.word_cache_limit() == 12345
    for wrong, error in [(-1, ValueError), ("1", TypeError), (1.5, TypeError)]:
        with pytest.raises(error):
            vellum_core.set_word_cache_limit(wrong)
    assert vellum_core.word_cache_limit() == 12345
