"""Batch and long calls against the interpreter around them: threads still inside a call
when the interpreter exits, another thread walking every object while a batch's results
are made, and containers whose indexing is not by position."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import UNDER_ASAN, SkippedForThisBuild, vocab_path
from vellum_core import BPETokenizer, WordPieceTokenizer

RUNS = 10


def run_python(program: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(program)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONFAULTHANDLER="1"))


# Daemon threads still inside a call when the main thread returns: the interpreter ends
# each one that waits for its lock for a switch interval while it shuts down. The barrier
# lets the main thread go once every thread is about to call, and a short sleep lets them
# get going; JUNK, made beforehand, makes the shutdown long enough (it frees every
# object) for them to ask.
JUNK = """
junk = [[i] for i in range(3_000_000)]
"""

EXIT_PROGRAM = """
    import threading, time, vellum_core
    tok = vellum_core.BPETokenizer.from_tiktoken_file({path!r})
    texts = ["The quick brown fox jumps over the lazy dog. " * 40] * 4000
    text = "The quick brown fox jumps over the lazy dog. 12345 " * 40000  # 2 MB
    started = threading.Barrier({threads} + 1)
    def work():
        started.wait()
        while True:
            {call}
    for _ in range({threads}):
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.3)
"""

# call -> (the statement each thread repeats, how many threads)
EXIT_CALLS = {
    "encode_batch": ("tok.encode_batch(texts, num_threads=4)", 4),
    "count_batch": ("tok.count_batch(texts, num_threads=3)", 2),
    "encode_batch_to_numpy": ("tok.encode_batch_to_numpy(texts, num_threads=3)", 2),
    "encode of 2 MB": ("tok.encode(text)", 4),
}


@pytest.mark.parametrize("call", sorted(EXIT_CALLS))
def test_exit_with_daemon_threads_inside_a_call_is_clean(call):
    if UNDER_ASAN:
        # Catching abi::__forced_unwind binds a reference to an exception without an
        # object; UBSan reports that in pybind11's own dispatcher, whatever we do.
        raise SkippedForThisBuild("UBSan reports the forced unwinding itself (a catch of abi::__forced_unwind)")
    statement, threads = EXIT_CALLS[call]
    program = JUNK + textwrap.dedent(EXIT_PROGRAM).format(path=vocab_path("cl100k_base.tiktoken"), call=statement,
                                                          threads=threads)
    for run in range(RUNS):
        done = run_python(program)
        assert done.returncode == 0, f"run {run}: exit {done.returncode}\n{done.stderr[-3000:]}"
        assert "FATAL" not in done.stderr and "terminate" not in done.stderr, done.stderr[-3000:]


def test_no_other_thread_sees_a_batch_result_half_made():
    # The walker iterates every list the collector knows; one with an empty slot would
    # crash it (or raise SystemError).
    program = """
        import gc, threading, vellum_core
        tok = vellum_core.BPETokenizer.from_tiktoken_file({path!r})
        texts = [("word%d " % i) * (1 + i % 50) for i in range(20000)]
        stop = False
        def walk():
            while not stop:
                for obj in gc.get_objects():
                    if type(obj) is list:
                        for item in obj:
                            pass
        walker = threading.Thread(target=walk)
        walker.start()
        try:
            for _ in range(15):
                assert tok.encode_batch(texts, num_threads=4)[-1] == tok.encode(texts[-1])
        finally:
            stop = True
            walker.join()
        print("ok")
    """
    done = run_python(program.format(path=vocab_path("cl100k_base.tiktoken")), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ok"


def series_cases():
    pandas = pytest.importorskip("pandas")
    texts = ["zebra crossing", "apple pie and custard", "mango", "a much longer text about bananas and more", "kiwi"]
    base = pandas.Series(texts, index=[10, 3, 7, 0, 5])
    return {
        "sorted": base.sort_values(),
        "filtered": base[base.str.len() > 5],
        "sorted by index": base.sort_index(),
        "string labels": pandas.Series(texts, index=list("edcba")),
    }


@pytest.mark.parametrize("case", ["sorted", "filtered", "sorted by index", "string labels"])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_a_series_is_read_by_position(case, num_threads):
    series = series_cases()[case]
    values = list(series)
    tokenizers = [
        BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken")),
        WordPieceTokenizer(vocab_path("wordpiece-vocab.txt"), lowercase=True),
    ]
    for tok in tokenizers:
        assert tok.encode_batch(series, num_threads=num_threads) == [tok.encode(t) for t in values]
        assert tok.count_batch(series, num_threads=num_threads) == [tok.count(t) for t in values]


def test_a_sequence_is_read_through_its_iterator_where_it_has_one():
    class Reversed(list):
        """A list subclass whose own order (its iterator's) is what a caller sees."""

        def __iter__(self):
            return iter(list.__reversed__(self))

        def __getitem__(self, index):
            raise AssertionError("read by index")

    tok = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"))
    texts = Reversed(["one", "two words", "three more words"])
    expected = [tok.encode(t) for t in ["three more words", "two words", "one"]]
    assert tok.encode_batch(texts, num_threads=2) == expected


@pytest.mark.parametrize("num_threads, texts", [(3000, 64), (10**9, 3), (2**62, 1)])
def test_num_threads_far_beyond_the_cores_or_texts_still_gives_every_result(num_threads, texts):
    tok = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"))
    batch = [f"text number {i}" for i in range(texts)]
    assert tok.encode_batch(batch, num_threads=num_threads) == [tok.encode(t) for t in batch]
    assert tok.count_batch(batch, num_threads=num_threads) == [tok.count(t) for t in batch]


def test_num_threads_far_beyond_the_cores_starts_few_threads():
    # Counts the threads alive while a batch runs, from inside the process.
    program = """
        import os, threading, time, vellum_core
        tok = vellum_core.BPETokenizer.from_tiktoken_file({path!r})
        cores = len(os.sched_getaffinity(0))
        most = 0
        done = False
        def watch():
            global most
            while not done:
                most = max(most, len(os.listdir("/proc/self/task")))
                time.sleep(0.0002)
        watcher = threading.Thread(target=watch)
        watcher.start()
        texts = ["The quick brown fox. " * 200] * 3000
        for _ in range(5):
            tok.encode_batch(texts, num_threads=3000)
        done = True
        watcher.join()
        print(most, cores)
    """
    done = run_python(program.format(path=vocab_path("cl100k_base.tiktoken")))
    assert done.returncode == 0, done.stderr[-3000:]
    most, cores = map(int, done.stdout.split())
    # The main thread and the watcher, beside at most two threads per core.
    assert most <= 2 + 2 * cores, (most, cores)
