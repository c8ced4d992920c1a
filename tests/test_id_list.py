"""The conversion of ids to a Python list, which shares one int object among equal ids,
from a cache of int objects that outlives the call: reference counts stay exact on every
path, including small ints the interpreter keeps for ever, cache conflicts and running
out of memory half way. The cache holds at most one reference of its own to an object."""

import gc
import subprocess
import sys
import textwrap

import pytest

from conftest import write_tiktoken
from vellum_core import BPETokenizer

# Each byte is a token; the id of byte b is OFFSET + b * STRIDE, so ids far apart can
# land in the same cache slot (the cache has a power-of-two size).
SMALL = 0
LARGE = 100_000
# A stride at least the cache's size puts every id of a text in one slot.
CONFLICTING = 1 << 20


def byte_tokenizer(directory, offset: int, stride: int = 1) -> BPETokenizer:
    tokens = {bytes([b]): offset + b * stride for b in range(256)}
    return BPETokenizer.from_tiktoken_file(write_tiktoken(directory / f"bytes-{offset}-{stride}.tiktoken", tokens))


# (name, id offset, stride, text): short results skip the cache, long ones use it.
CASES = [
    ("small ids, short", SMALL, 1, "abcabc"),
    ("small ids, cached", SMALL, 1, "abcab" * 2000),
    ("large ids, short", LARGE, 1, "abcabc"),
    ("large repeated ids, cached", LARGE, 1, "ab" * 5000),
    ("large ids, one per byte value", LARGE, 1, bytes(range(256)).decode("latin-1") * 40),
    # Every id of this text falls in one slot, so each change of byte drops the slot's
    # object and takes another.
    ("large ids, conflicting slots", LARGE, CONFLICTING, "abacabad" * 1000),
]


@pytest.mark.parametrize("name, offset, stride, text", CASES, ids=[case[0] for case in CASES])
def test_ids_are_right_and_each_object_counts_exactly_its_references(tmp_path, name, offset, stride, text):
    tok = byte_tokenizer(tmp_path, offset, stride)
    data = text.encode("latin-1")
    ids = tok.encode(data)
    assert ids == [offset + b * stride for b in data]
    immortal = sys.getrefcount(0)  # a fixed marker, whatever refers to the object
    objects = {id(value): value for value in ids}
    # Beyond the list, each object is referred to by `objects`, the loop name,
    # getrefcount's own argument and perhaps the cache.
    cached = {}
    for value in objects.values():
        if value < 256:
            assert sys.getrefcount(value) == immortal
            continue
        cached[id(value)] = sys.getrefcount(value) - 3 - sum(1 for item in ids if item is value)
        assert cached[id(value)] in (0, 1), (value, cached[id(value)])
    del ids
    gc.collect()
    for value in objects.values():
        assert sys.getrefcount(value) == (immortal if value < 256 else 3 + cached[id(value)]), value


def test_an_object_shared_by_two_calls_counts_both_lists(tmp_path):
    # Release builds keep int objects from one call to the next; builds that count
    # every reference one by one keep them for one call only.
    tok = byte_tokenizer(tmp_path, LARGE)
    first = tok.encode("ab" * 100)
    second = tok.encode("ba" * 100)
    a = first[0]
    shared = a is second[1]
    # `a`, getrefcount's argument and each list's 100; the cache may hold one more.
    held = sys.getrefcount(a) - (202 if shared else 102)
    assert held in (0, 1)
    del second
    gc.collect()
    assert sys.getrefcount(a) == 102 + held


# Runs in a child process: the allocation hooks of _testcapi make the n-th allocation of
# the interpreter after the hook is set fail, for each n in turn, during a conversion that allocates the list
# and then an int object per distinct id. Each call either gives the right ids or raises
# MemoryError, and afterwards no object is left over and the survivors' counts are exact.
OUT_OF_MEMORY_CHILD = textwrap.dedent(
    """
    import gc, sys, _testcapi
    from vellum_core import BPETokenizer

    tok = BPETokenizer.from_tiktoken_file(sys.argv[1])
    data = bytes(range(256)) * 4 + bytes(range(0, 256, 3)) * 40  # many ids, each id many times
    expected = tok.encode(data)
    # The cache's slot moved on from the first id's object at once: only lists count it.
    kept = expected[0]
    kept_count = sys.getrefcount(kept)
    immortal = sys.getrefcount(0)
    encode, fail_one, remove_hooks = tok.encode, _testcapi.set_nomemory, _testcapi.remove_mem_hooks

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
    sweep()
    sweep()
    gc.collect()
    blocks = sys.getallocatedblocks()
    failures = sweep()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < failures // 8, (sys.getallocatedblocks() - blocks, failures)
    assert sys.getrefcount(kept) == kept_count
    assert sys.getrefcount(0) == immortal
    print(failures)
    """
)


def test_running_out_of_memory_half_way_leaves_every_count_exact(tmp_path):
    pytest.importorskip("_testcapi")
    # Ids in one cache slot, so that every call allocates an int at each change of id,
    # however warm the cache is.
    path = write_tiktoken(tmp_path / "bytes.tiktoken", {bytes([b]): LARGE + b * CONFLICTING for b in range(256)})
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, path], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr[-3000:]
    # Every call allocates more than the sweep's 300 steps, so each step fails one.
    assert int(child.stdout) >= 257

