"""encode_to_numpy and encode_batch_to_numpy: the same ids as encode and tiktoken, as
uint32 arrays that own their memory; numpy imported only by these calls."""

import gc
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import ascii_corpus, vocab_path
from subjects import registry_pattern
from vellum_core import BPETokenizer

np = pytest.importorskip("numpy")

NON_ASCII = "na\u00efve caf\u00e9 \u4e2d\u6587\u6587\u672c \u0417\u0434\u0440\u0430\u0432 \U0001f600\U0001f3f3\ufe0f\u200d\U0001f308 \u00a0\u3000x"


@pytest.fixture(scope="module", params=["cl100k_base", "o200k_base"])
def pair(request):
    """Our preset tokenizer and tiktoken's encoding of the same rank file, with one
    special token."""
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    name = request.param
    path = vocab_path(f"{name}.tiktoken")
    ranks = load_tiktoken_bpe(path)
    special = {"<|endoftext|>": len(ranks) + 7}
    peer = tiktoken.Encoding(name, pat_str=registry_pattern(name), mergeable_ranks=ranks, special_tokens=special)
    return BPETokenizer.from_tiktoken_file(path, pattern=name, special_tokens=special), peer


def texts():
    corpus = ascii_corpus(200_000)
    return [corpus, NON_ASCII * 300, "", "a", " " * 5000, "<|endoftext|>x<|endoftext|>", corpus[:10_000] + NON_ASCII]


def test_encode_to_numpy_matches_tiktoken(pair):
    ours, peer = pair
    for text in texts():
        got = ours.encode_to_numpy(text)
        expected = peer.encode_to_numpy(text, disallowed_special=())
        assert got.dtype == np.uint32 and got.ndim == 1
        assert got.tolist() == expected.tolist() == ours.encode(text)
        with_special = ours.encode_to_numpy(text, allowed_special="all")
        assert with_special.tolist() == peer.encode(text, allowed_special="all") == ours.encode(text, allowed_special="all")
        assert ours.encode_to_numpy(text, allowed_special={"<|endoftext|>"}).tolist() == with_special.tolist()


def test_batch_is_the_texts_ids_end_to_end(pair):
    ours, peer = pair
    batch = texts() * 3
    for threads in (1, 3, None):
        ids, offsets = ours.encode_batch_to_numpy(batch, num_threads=threads)
        assert ids.dtype == np.uint32 and offsets.dtype == np.int64
        assert len(offsets) == len(batch) + 1 and offsets[0] == 0 and offsets[-1] == len(ids)
        for i, text in enumerate(batch):
            assert ids[offsets[i]:offsets[i + 1]].tolist() == peer.encode_ordinary(text), i
    ids, offsets = ours.encode_batch_to_numpy(batch, allowed_special="all")
    lists = ours.encode_batch(batch, allowed_special="all")
    assert np.diff(offsets).tolist() == [len(one) for one in lists]
    assert ids.tolist() == [i for one in lists for i in one]


def test_large_batch_is_copied_into_place_by_the_threads(pair):
    """A batch of more ids than one thread copies (the threads then copy each text's ids
    into place): texts of every size, some long, some empty, some not ASCII."""
    ours, peer = pair
    corpus = (ascii_corpus(1_200_000) * 4)[:2_000_000] + NON_ASCII * 2000
    sizes = [0, 1, 7, 60, 300, 4000, 17_000, 70_000]
    batch, at = [], 0
    while at < len(corpus):
        size = sizes[len(batch) % len(sizes)]
        batch.append(corpus[at : at + size])
        at += size
    expected = [peer.encode_ordinary(text) for text in batch]
    assert sum(len(one) for one in expected) > 1 << 18
    for threads in (1, 3, None):
        ids, offsets = ours.encode_batch_to_numpy(batch, num_threads=threads)
        assert offsets.tolist() == [0, *np.cumsum([len(one) for one in expected]).tolist()]
        assert ids.tolist() == [i for one in expected for i in one], threads


def test_batch_edges():
    path = vocab_path("cl100k_base.tiktoken")
    ours = BPETokenizer.from_tiktoken_file(path, pattern="cl100k_base")
    ids, offsets = ours.encode_batch_to_numpy([])
    assert ids.tolist() == [] and offsets.tolist() == [0] and ids.dtype == np.uint32
    ids, offsets = ours.encode_batch_to_numpy(["", b"hello", bytearray(b" world"), ""])
    assert offsets.tolist() == [0, 0, 1, 2, 2] and ids.tolist() == ours.encode("hello world")
    with pytest.raises(TypeError, match="texts must be a sequence of texts"):
        ours.encode_batch_to_numpy("hello")
    with pytest.raises(TypeError, match=r"texts\[1\] is int"):
        ours.encode_batch_to_numpy(["a", 3])
    with pytest.raises(ValueError, match="num_threads must be at least 1"):
        ours.encode_batch_to_numpy(["a"], num_threads=0)
    with pytest.raises(TypeError, match="allowed_special"):
        ours.encode_to_numpy("a", allowed_special="<|endoftext|>")
    with pytest.raises(ValueError):
        ours.encode_to_numpy("a", allowed_special={"<|not a token|>"})


def test_arrays_own_their_ids():
    """The arrays outlive the tokenizer and every other result, and are writable copies
    of nobody else's memory."""
    path = vocab_path("cl100k_base.tiktoken")
    ours = BPETokenizer.from_tiktoken_file(path, pattern="cl100k_base")
    text = ascii_corpus(100_000)
    expected = ours.encode(text)
    single = ours.encode_to_numpy(text)
    ids, offsets = ours.encode_batch_to_numpy([text, text])
    del ours
    gc.collect()
    for _ in range(3):
        BPETokenizer.from_tiktoken_file(path, pattern="cl100k_base").encode_to_numpy(text[::-1])
    assert single.tolist() == expected
    assert ids[: offsets[1]].tolist() == expected and ids[offsets[1]:].tolist() == expected
    single[0] = expected[0] + 1
    assert ids[0] == expected[0]


def test_encodes_while_other_threads_run():
    """The lock is released while encoding: another Python thread keeps running through
    the middle of one long call."""
    import time

    path = vocab_path("cl100k_base.tiktoken")
    ours = BPETokenizer.from_tiktoken_file(path, pattern="cl100k_base")
    text = ascii_corpus(400_000) * 8
    for call in (lambda: ours.encode_to_numpy(text), lambda: ours.encode_batch_to_numpy([text, text], num_threads=1)):
        call()  # warm the caches
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.perf_counter())

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            start = time.perf_counter()
            call()
            end = time.perf_counter()
        finally:
            stop.set()
            ticker.join()
        span = end - start
        assert any(start + 0.1 * span < moment < start + 0.6 * span for moment in ticks)


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_numpy_is_imported_by_these_calls_only():
    path = vocab_path("cl100k_base.tiktoken")
    result = run_python(f"""
        import sys
        import vellum_core
        tok = vellum_core.BPETokenizer.from_tiktoken_file({path!r}, pattern="cl100k_base")
        tok.encode("hello"); tok.encode_batch(["hello"]); tok.count_batch(["hello"])
        assert "numpy" not in sys.modules, "imported early"
        assert tok.encode_to_numpy("hello").tolist() == tok.encode("hello")
        assert "numpy" in sys.modules
    """)
    assert result.returncode == 0, result.stderr


def test_missing_numpy_is_a_clear_import_error():
    path = vocab_path("cl100k_base.tiktoken")
    result = run_python(f"""
        import sys
        sys.modules["numpy"] = None  # what an environment without numpy gives import numpy
        import vellum_core
        tok = vellum_core.BPETokenizer.from_tiktoken_file({path!r}, pattern="cl100k_base")
        for call in (lambda: tok.encode_to_numpy("hello"), lambda: tok.encode_batch_to_numpy(["hello"])):
            try:
                call()
            except ImportError as error:
                assert "numpy is not installed" in str(error), str(error)
                assert isinstance(error.__cause__, ImportError)
            else:
                raise AssertionError("no ImportError")
        assert tok.encode("hello")  # everything else still works
    """)
    assert result.returncode == 0, result.stderr


def test_registered_after_the_original_members():
    own = [name for name in vars(BPETokenizer) if not name.startswith("__")]
    assert own.index("encode_to_numpy") > own.index("count_batch")
    assert own.index("encode_batch_to_numpy") == own.index("encode_to_numpy") + 1


def test_disallowed_special_as_encode_has_it(pair):
    """disallowed_special refuses a text with tiktoken's ValueError; the default checks
    nothing, as encode's does."""
    ours, peer = pair
    text = "hello <|endoftext|> world"
    with pytest.raises(ValueError) as expected:
        peer.encode_to_numpy(text)
    with pytest.raises(ValueError) as got:
        ours.encode_to_numpy(text, disallowed_special="all")
    assert str(got.value) == str(expected.value)
    with pytest.raises(ValueError, match="disallowed special token"):
        ours.encode_batch_to_numpy(["fine", text], disallowed_special="all")
    with pytest.raises(ValueError, match="disallowed special token"):
        ours.encode_to_numpy(text, disallowed_special={"<|endoftext|>"})
    assert ours.encode_to_numpy(text).tolist() == peer.encode_ordinary(text)
    assert ours.encode_to_numpy(text, allowed_special="all", disallowed_special="all").tolist() == peer.encode(
        text, allowed_special="all")
    ids, offsets = ours.encode_batch_to_numpy([text], disallowed_special=())
    assert ids.tolist() == peer.encode_ordinary(text)
