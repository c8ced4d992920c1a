"""The Dask example on a local cluster of two worker processes gives exactly what serial
calls in this process give: per-file counts, the ids of every line in order, and every
character of every file exactly once, for text that is not all valid UTF-8 too."""

import os
import pathlib
import re
import shutil
import sys
import sysconfig
import time

import pytest

from conftest import ROOT, vocab_path

pytest.importorskip("distributed", reason="dask[distributed] is not installed (scripts/setup.sh installs it)")

from distributed import Client, LocalCluster  # noqa: E402

sys.path.insert(0, str(ROOT / "examples"))  # spawned workers inherit this path
import count_corpus_dask as example  # noqa: E402
import vellum_core  # noqa: E402

# Small blocks, so that the larger files are cut into several partitions spread over
# both workers.
BLOCKSIZE = 96 * 1024

SOURCES = [
    ("r50k_base.tiktoken", "tiktoken"),
    ("cl100k_base.tiktoken", "tiktoken"),
    ("gpt2-tokenizer.json", "hf-json"),
    ("wordpiece-vocab.txt", "wordpiece"),
]

# Text that is not valid UTF-8, with the cases where a decoder could treat a line or block
# end differently from the middle of a file: a sequence cut off by a newline, a lone
# continuation byte, Latin-1, CR LF line ends and no newline at the end.
NOT_UTF8 = (
    b"caf\xe9 cr\xe8me br\xfbl\xe9e\r\n"
    + b"cut \xe2\x82\nhalf \xf0\x9f\x98\n\x80 lone continuation \xbf\xbf\n"
    + "valid \u20ac \U0001f600 \u65e5\u672c\n".encode()
    + b"\xff\xfe\xfd\r\r\n\n\n   \t\n"
    + b"no newline at the end \xc3"
)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> list[str]:
    """A few MB of licence prose and Python sources, a file that is not UTF-8 and an empty
    file."""
    root = tmp_path_factory.mktemp("corpus")
    (root / "licences").mkdir()
    for path in sorted(pathlib.Path("/usr/share/common-licenses").glob("*")):
        if path.is_file():
            shutil.copy(path, root / "licences" / path.name)
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    (root / "stdlib").mkdir()
    for name in ("argparse.py", "difflib.py", "typing.py", "inspect.py", "pydoc_data/topics.py"):
        shutil.copy(stdlib / name, root / "stdlib" / name.replace("/", "_"))
    (root / "not-utf8.txt").write_bytes(NOT_UTF8 * 50)
    (root / "empty.txt").write_bytes(b"")
    paths = example.corpus_files(str(root))
    assert sum(os.path.getsize(p) for p in paths) > 1_000_000
    return paths


@pytest.fixture(scope="module")
def client():
    """Two worker processes, one thread each; afterwards none of them is left running."""
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        pids = list(client.run(os.getpid).values())
        assert len(set(pids)) == 2 and os.getpid() not in pids
        # The workers test the build this process tests (the sanitized one under ASan).
        assert set(client.run(lambda: vellum_core.__file__).values()) == {vellum_core.__file__}
        yield client
    deadline = time.monotonic() + 30
    while (alive := [pid for pid in pids if running(pid)]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not alive, f"worker processes {alive} outlived the cluster"


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def lines_of(path: str) -> list[str]:
    """The file's lines as the example defines them: decoded with errors="replace", cut
    after each "\\n" only, newline kept."""
    text = pathlib.Path(path).read_bytes().decode("utf-8", errors="replace")
    return re.findall(r"[^\n]*\n|[^\n]+\Z", text)


@pytest.mark.parametrize(("name", "kind"), SOURCES, ids=[name for name, _ in SOURCES])
def test_counts_and_ids_equal_serial_calls(client, corpus, name, kind):
    source = example.TokenizerSource(vocab_path(name), kind)
    serial = source.load()
    lines = {path: lines_of(path) for path in corpus}

    counts = example.count_corpus(client, corpus, source, BLOCKSIZE)
    assert list(counts) == corpus
    for path in corpus:
        expected = example.FileCount(
            lines=len(lines[path]),
            chars=sum(map(len, lines[path])),
            tokens=sum(serial.count(line) for line in lines[path]),
        )
        assert counts[path] == expected, path

    encoded = example.encode_corpus(client, corpus, source, BLOCKSIZE).compute()
    expected_pairs = [(path, serial.encode(line)) for path in corpus for line in lines[path]]
    assert len(encoded) == len(expected_pairs)
    for got, want in zip(encoded, expected_pairs):
        assert got == want


def test_every_character_is_read_once(client, corpus):
    # Lines gathered back in order rebuild each file exactly as a serial decode gives it:
    # nothing is lost or read twice where a block ends.
    rebuilt: dict[str, list[str]] = {path: [] for path in corpus}
    for line, path in example.read_lines(corpus, BLOCKSIZE).compute():
        rebuilt[path].append(line)
    assert list(rebuilt) == corpus
    for path in corpus:
        assert "".join(rebuilt[path]) == pathlib.Path(path).read_bytes().decode("utf-8", errors="replace"), path
        assert rebuilt[path] == lines_of(path), path
    assert example.read_lines(corpus, BLOCKSIZE).npartitions > len(corpus)  # some files are cut


def test_each_worker_loads_the_tokenizer_at_registration(client, corpus, tmp_path):
    source = example.TokenizerSource(vocab_path("r50k_base.tiktoken"), "tiktoken")
    example.register_tokenizer(client, source)
    loaded = client.run(lambda dask_worker: type(dask_worker.plugins[source.plugin_name].tokenizer).__name__)
    assert sorted(loaded.values()) == ["BPETokenizer", "BPETokenizer"]

    # A vocabulary that cannot be loaded fails at registration, before any work.
    missing = example.TokenizerSource(str(tmp_path / "missing.tiktoken"), "tiktoken")
    with pytest.raises(Exception, match="missing.tiktoken"):
        example.register_tokenizer(client, missing)
