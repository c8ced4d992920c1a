"""The conversion of ids to a Python list. On release builds the int object of an id
below 2**18 is made once per process and is immortal, as the interpreter's small ints
are, so lists share it and never change its count; ids beyond that, and every id on
builds that count each reference (debug, free-threaded, the ThreadSanitizer build), get
objects whose counts stay exact on every path, including running out of memory half
way."""

import gc
import subprocess
import sys
import textwrap

import pytest

from conftest import IMMORTAL_INTS, INT_TABLE_IDS, write_tiktoken
from vellum_core import BPETokenizer

# Each byte is a token; the id of byte b is OFFSET + b * STRIDE.
SMALL = 0
LARGE = 100_000
TABLE_IDS = INT_TABLE_IDS
# Ids far apart: beyond the table, or landing in the same slot of a per-call cache of a
# power-of-two size.
BEYOND = TABLE_IDS + 7
CONFLICTING = 1 << 20
IMMORTAL = sys.getrefcount(0)  # what getrefcount shows for an immortal object


def byte_tokenizer(directory, offset: int, stride: int = 1) -> BPETokenizer:
    tokens = {bytes([b]): offset + b * stride for b in range(256)}
    return BPETokenizer.from_tiktoken_file(write_tiktoken(directory / f"bytes-{offset}-{stride}.tiktoken", tokens))


# (name, id offset, stride, text)
CASES = [
    ("small ids, short", SMALL, 1, "abcabc"),
    ("small ids, long", SMALL, 1, "abcab" * 2000),
    ("large ids, short", LARGE, 1, "abcabc"),
    ("large repeated ids, long", LARGE, 1, "ab" * 5000),
    ("large ids, one per byte value", LARGE, 1, bytes(range(256)).decode("latin-1") * 40),
    ("the last ids the table holds", TABLE_IDS - 256, 1, bytes(range(256)).decode("latin-1") * 4),
    ("ids beyond the table", BEYOND, 1, "abcab" * 400),
    ("ids beyond the table, conflicting slots", LARGE, CONFLICTING, "abacabad" * 1000),
]


def encode_in_pieces(tok, data: bytes, threads: int) -> list[int]:
    """encode_batch of `data` cut into pieces, on `threads` threads, its lists joined: the
    batch's threads look up the objects of the ids there, the calling thread makes the
    lists."""
    pieces = [data[i : i + 7] for i in range(0, len(data), 7)]
    return [value for ids in tok.encode_batch(pieces, num_threads=threads) for value in ids]


# How the ids are made into lists: one call, or a batch on one or several threads.
CALLS = {
    "encode": lambda tok, data: tok.encode(data),
    "encode_batch, 1 thread": lambda tok, data: encode_in_pieces(tok, data, 1),
    "encode_batch, 3 threads": lambda tok, data: encode_in_pieces(tok, data, 3),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("name, offset, stride, text", CASES, ids=[case[0] for case in CASES])
def test_ids_are_right_and_each_object_is_immortal_or_counts_exactly_its_references(tmp_path, name, offset, stride,
                                                                                    text, call):
    tok = byte_tokenizer(tmp_path, offset, stride)
    data = text.encode("latin-1")
    ids = CALLS[call](tok, data)
    assert ids == [offset + b * stride for b in data]
    objects = {id(value): value for value in ids}
    # Beyond the list, a counted object is referred to by `objects`, the loop name and
    # getrefcount's own argument; the per-call cache of the counting builds is gone.
    counted = []
    for value in objects.values():
        # The interpreter's small ints, and on release builds the ids the table holds.
        if value <= 256 or (IMMORTAL_INTS and value < TABLE_IDS):
            assert sys.getrefcount(value) == IMMORTAL, value
            continue
        assert sys.getrefcount(value) == 3 + sum(1 for item in ids if item is value), value
        counted.append(value)
    del ids
    gc.collect()
    for value in counted:  # now `counted` refers to it too
        assert sys.getrefcount(value) == 4, value


def test_lists_of_two_calls_share_the_table_s_objects_and_leave_them_as_they_were(tmp_path):
    tok = byte_tokenizer(tmp_path, LARGE)
    first = tok.encode("ab" * 100)
    a = first[0]
    second = tok.encode("ba" * 100)
    if IMMORTAL_INTS:
        assert a is second[1]
        assert sys.getrefcount(a) == IMMORTAL
    else:
        # Each call has its own objects: `a`, getrefcount's argument and the first list's 100.
        assert a is not second[1]
        assert sys.getrefcount(a) == 102
    del first, second
    gc.collect()
    assert sys.getrefcount(a) == (IMMORTAL if IMMORTAL_INTS else 2)


# Runs in a child process: the allocation hooks of _testcapi make the n-th allocation of
# the interpreter after the hook is set fail, for each n in turn, during a conversion
# that allocates the list and then int objects. Each call either gives the right ids or
# raises MemoryError. The child starts with an empty table, so its first sweep also
# fails while the table fills. Afterwards the survivors' counts are exact and, where
# every call allocates ints, no object is left over.
OUT_OF_MEMORY_CHILD = textwrap.dedent(
    """
    import gc, sys, _testcapi
    from vellum_core import BPETokenizer

    path, offset, stride, allocates = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
    tok = BPETokenizer.from_tiktoken_file(path)
    data = bytes(range(256)) * 4 + bytes(range(0, 256, 3)) * 40  # many ids, each id many times
    expected = [offset + b * stride for b in data]
    immortal = sys.getrefcount(0)
    fail_one, remove_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    if sys.argv[5] == "batch":
        # Two texts, on two threads where there are two cores (the default; a keyword
        # argument would meet pybind11's own failure to handle it without memory): the
        # lists are made from what those threads looked up.
        halves = [data[:700], data[700:]]
        data, expected = halves, [expected[:700], expected[700:]]
        encode = tok.encode_batch
    else:
        encode = tok.encode

    def sweep():
        failures = 0
        for n in range(300):
            fail_one(n, n + 1)
            try:
                ids = encode(data)
            except MemoryError:
                remove_hooks()
                failures += 1
            else:
                remove_hooks()
                assert ids == expected, n
        return failures

    # The first sweeps fill the interpreter's own caches (the argument handling of a
    # call with keyword arguments takes two). The interpreter keeps a few blocks per sweep
    # even for a pure Python function that fails the same way; a leak of the conversion
    # would keep at least a list or an int for every failed call.
    first = sweep()
    kept = encode(data)[0]
    kept_count = sys.getrefcount(kept)
    sweep()
    gc.collect()
    blocks = sys.getallocatedblocks()
    failures = sweep()
    gc.collect()
    if allocates:
        assert sys.getallocatedblocks() - blocks < failures // 8, (sys.getallocatedblocks() - blocks, failures)
    # Immortal or counted, its count comes back to what it was.
    assert sys.getrefcount(kept) == kept_count
    assert sys.getrefcount(0) == immortal
    print(first, failures)
    """
)


# Beyond the table, every call allocates an int per item (or, counting each reference,
# at each change of id); in it, the first calls fill the table.
@pytest.mark.parametrize("call", ["single", "batch"])
@pytest.mark.parametrize("offset, stride", [(BEYOND, CONFLICTING), (LARGE, 1)], ids=["beyond the table", "in the table"])
def test_running_out_of_memory_half_way_leaves_every_count_exact(tmp_path, offset, stride, call):
    pytest.importorskip("_testcapi")
    path = write_tiktoken(tmp_path / "bytes.tiktoken", {bytes([b]): offset + b * stride for b in range(256)})
    # Where each reference is counted there is no table: every call allocates.
    allocates = offset >= TABLE_IDS or not IMMORTAL_INTS
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, path, str(offset), str(stride), str(int(allocates)), call],
                           capture_output=True, text=True)
    assert child.returncode == 0, child.stderr[-3000:]
    first, failures = map(int, child.stdout.split())
    if allocates:
        # Every call allocates more than the sweep's 300 steps, so each step fails one.
        assert failures >= 257
    else:
        # While the table fills, its new ints fail too; once full, only the list can.
        assert first > failures >= 1, (first, failures)
