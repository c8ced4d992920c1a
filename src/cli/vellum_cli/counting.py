"""Counting many files on the batch threads with bounded memory.

A reader thread reads the files into chunks of at most CHUNK_BYTES (or CHUNK_FILES
files; a larger file makes a chunk of its own), while the chunks before are counted,
each with one count_batch call, which runs on native threads without the interpreter
lock. The first, small chunk is counted alone, on one thread (FIRST_CHUNK_BYTES says why);
then two chunks are counted at once (one, when a thread count is asked for), so that the
cores the last long texts of one leave idle count the next; one more waits read. Memory stays near four chunks whatever the
size of the tree.

Each file is counted whole, as its bytes: a UTF-8 file gives encode_ordinary of its
text (no newline translation, a byte-order mark counted as text). A file that is not
UTF-8 is counted as its bytes too (non_utf8="bytes"), or left out with a warning
(non_utf8="skip"). A label met twice is counted once."""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import queue
import threading
from typing import Callable, Iterable, Iterator

from .files import Notice, Source, describe, read
from .loading import Engine

CHUNK_BYTES = 32 << 20
CHUNK_FILES = 4096
# A small first chunk, counted alone on one thread: the words it learns go into the
# tokenizer's shared word cache, which every thread of the later calls reads, instead of
# each thread learning the same common words again (that cost twice the CPU time on
# 100 MB of files, bench/cli_bench.py). The progress bar moves early, too.
FIRST_CHUNK_BYTES = 2 << 20
WAITING_CHUNKS = 1
COUNTED_AT_ONCE = 2
FIRST_CHUNK_THREADS = 1


@dataclasses.dataclass(frozen=True)
class Loaded:
    source: Source
    data: bytes


@dataclasses.dataclass(frozen=True)
class Counted:
    source: Source
    tokens: int
    size: int


Item = Notice | Loaded
Result = Notice | Counted


def is_utf8(data: bytes) -> bool:
    if data.isascii():
        return True
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def load_chunks(found: Iterable[Source | Notice], non_utf8: str) -> Iterator[list[Item]]:
    seen: set[str] = set()
    chunk: list[Item] = []
    size = 0
    limit = FIRST_CHUNK_BYTES
    for source in found:
        if isinstance(source, Source):
            if source.label in seen:
                continue
            seen.add(source.label)
        item = source if isinstance(source, Notice) else load(source, non_utf8)
        if isinstance(item, Loaded):
            if chunk and (size + len(item.data) > limit or len(chunk) >= CHUNK_FILES):
                yield chunk
                chunk, size, limit = [], 0, CHUNK_BYTES
            size += len(item.data)
        chunk.append(item)
    if chunk:
        yield chunk


def load(source: Source, non_utf8: str) -> Item:
    try:
        data = read(source)
    except (OSError, MemoryError) as error:
        reason = describe(error) if isinstance(error, OSError) else "out of memory"
        return Notice(f"{source.label}: {reason}", error=True)
    # Counted as bytes, a file needs no check: its UTF-8 text is those bytes.
    if non_utf8 == "skip" and not is_utf8(data):
        return Notice(f"{source.label}: not UTF-8, left out", error=False)
    return Loaded(source, data)


def count_chunk(engine: Engine, chunk: list[Item], num_threads: int | None) -> list[Result]:
    loaded = [item for item in chunk if isinstance(item, Loaded)]
    try:
        tokens = engine.count_batch([item.data for item in loaded], num_threads)
    except (MemoryError, RuntimeError, ValueError):
        tokens = None  # find the file that fails, and count the others
    results: list[Result] = []
    position = 0
    for item in chunk:
        if isinstance(item, Notice):
            results.append(item)
            continue
        if tokens is not None:
            results.append(Counted(item.source, tokens[position], len(item.data)))
        else:
            try:
                results.append(Counted(item.source, engine.count(item.data), len(item.data)))
            except (MemoryError, RuntimeError, ValueError) as error:
                results.append(Notice(f"{item.source.label}: cannot count: {error or type(error).__name__}", error=True))
        position += 1
    return results


def count_all(
    engine: Engine, found: Iterable[Source | Notice], *, non_utf8: str, num_threads: int | None
) -> Iterator[list[Result]]:
    """The results of each chunk, in the order of `found`."""
    reader = _Reader(lambda: load_chunks(found, non_utf8))
    finished = False
    # A thread count asked for is kept to: one chunk at a time.
    at_once = COUNTED_AT_ONCE if num_threads is None else 1
    counting = concurrent.futures.ThreadPoolExecutor(max_workers=at_once, thread_name_prefix="vellum-count")
    running: collections.deque[concurrent.futures.Future[list[Result]]] = collections.deque()
    try:
        for number, chunk in enumerate(reader):
            if number == 0:
                yield count_chunk(engine, chunk, FIRST_CHUNK_THREADS)
                continue
            running.append(counting.submit(count_chunk, engine, chunk, num_threads))
            if len(running) == at_once:
                yield running.popleft().result()
        while running:
            yield running.popleft().result()
        finished = True
    finally:
        for future in running:
            future.cancel()
        counting.shutdown(wait=finished, cancel_futures=True)
        reader.stop(wait=finished)


class _Reader:
    """Runs a chunk generator on a thread of its own, WAITING_CHUNKS ahead of the
    counting."""

    _END = object()

    def __init__(self, chunks: Callable[[], Iterator[list[Item]]]) -> None:
        self._queue: queue.Queue = queue.Queue(maxsize=WAITING_CHUNKS)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(chunks,), name="vellum-reader", daemon=True)
        self._thread.start()

    def _run(self, chunks: Callable[[], Iterator[list[Item]]]) -> None:
        try:
            for chunk in chunks():
                if not self._put(chunk):
                    return
            self._put(self._END)
        except BaseException as error:  # handed to the counting thread, which raises it
            self._put(error)

    def _put(self, item: object) -> bool:
        while not self._stopping.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def __iter__(self) -> Iterator[list[Item]]:
        while True:
            item = self._queue.get()
            if item is self._END:
                return
            if isinstance(item, BaseException):
                raise item
            yield item

    def stop(self, wait: bool) -> None:
        """Ends the thread; when the count ended early, without waiting for it, since it
        may be blocked reading a pipe or terminal (it is a daemon thread)."""
        self._stopping.set()
        if wait:
            self._thread.join()
