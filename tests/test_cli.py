"""The `vellum` command, run as a subprocess as a user runs it: counts of a folder tree
equal tiktoken's encode_ordinary of each file, what a search of folders reads and leaves
out, paths that cannot be read, standard input, --json, encode and decode, and the
progress bar on a terminal."""

import fcntl
import json
import os
import pathlib
import pty
import select
import struct
import subprocess
import sys
import termios
import time

import pytest

import samples
import vellum_core
from conftest import tiktoken_encoding, vocab_path

# Not UTF-8: Latin-1, a sequence cut off, a lone continuation byte.
LATIN1 = b"caf\xe9 cr\xe8me br\xfbl\xe9e\r\ncut \xe2\x82 end \x80\xbf\n"
COMMAND = [sys.executable, "-m", "vellum_cli"]


def vellum(*args, stdin: bytes = b"", timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *map(str, args)], input=stdin, capture_output=True, timeout=timeout)


def rows(stdout: bytes) -> list[tuple[str, int]]:
    """(path, count) of each line, the TOTAL line last."""
    found = []
    for line in stdout.decode().removesuffix("\n").split("\n") if stdout else []:
        first, second = line.split("\t")
        found.append(("TOTAL", int(second)) if first == "TOTAL" else (second, int(first)))
    return found


@pytest.fixture(scope="module")
def rank_file() -> str:
    return vocab_path("cl100k_base.tiktoken")


@pytest.fixture(scope="module")
def peer():
    return tiktoken_encoding("cl100k_base")


@pytest.fixture(scope="module")
def ours(rank_file):
    return vellum_core.BPETokenizer.from_tiktoken_file(rank_file, pattern="auto")


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> pathlib.Path:
    """Every sample text as a file, spread over nested folders, with the things a search
    must handle: a file that is not UTF-8, an empty file, a hidden file and folder, links
    to a file, back up the tree and to nothing, a FIFO, a folder named like a file, and a
    special token spelt out in the text."""
    root = tmp_path_factory.mktemp("tree")
    for number, (name, text) in enumerate(sorted(samples.texts().items())):
        folder = root / ["", "nested", "nested/deeper"][number % 3]
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.txt").write_text(text, newline="")
    (root / "readme.txt").write_text(samples.texts()["english"])
    (root / "nested" / "special.txt").write_text("before <|endoftext|> after <|fim_prefix|>")
    (root / "latin1.txt").write_bytes(LATIN1)
    (root / "empty.txt").write_bytes(b"")
    (root / ".hidden.txt").write_text("hidden words")
    (root / ".git").mkdir()
    (root / ".git" / "config").write_text("[core]\n")
    (root / "folder.txt").mkdir()
    (root / "folder.txt" / "inside.txt").write_text("inside a folder named like a file")
    (root / "link-to-readme").symlink_to(root / "readme.txt")
    (root / "nested" / "deeper" / "loop").symlink_to(root)
    (root / "dangling").symlink_to(root / "missing")
    (root / "nested" / "memory").symlink_to("/proc/self/mem")  # a file that even root cannot read
    os.mkfifo(root / "fifo")
    return root


def walked(root: pathlib.Path, hidden: bool = False) -> list[pathlib.Path]:
    """The regular files under root that a search reads, in its order: depth first,
    names sorted, no links."""
    found = []
    for entry in sorted(root.iterdir(), key=lambda path: path.name):
        if (entry.name.startswith(".") and not hidden) or entry.is_symlink():
            continue
        if entry.is_dir():
            found += walked(entry, hidden)
        elif entry.is_file():
            found.append(entry)
    return found


def expected_count(path: pathlib.Path, ours, peer) -> int:
    data = path.read_bytes()
    try:
        return len(peer.encode_ordinary(data.decode("utf-8")))
    except UnicodeDecodeError:
        return ours.count(data)  # counted as its bytes


def test_tree_counts_equal_tiktoken(tree, rank_file, ours, peer):
    result = vellum("count", "--tokenizer", rank_file, tree)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""  # no bar, no warning: links and the FIFO are passed over quietly
    files = walked(tree)
    assert {"latin1.txt", "empty.txt", "inside.txt", "special.txt", "readme.txt"} <= {path.name for path in files}
    expected = [(str(path), expected_count(path, ours, peer)) for path in files]
    assert rows(result.stdout) == expected + [("TOTAL", sum(count for _, count in expected))]

    as_json = vellum("count", "--json", "-t", rank_file, tree)
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == {"files": dict(expected), "total": sum(count for _, count in expected)}
    assert list(json.loads(as_json.stdout)["files"]) == [path for path, _ in expected]  # in the same order


def test_many_small_chunks_keep_the_order(tree, ours, monkeypatch):
    # In this process, with chunks of a few files: the chunks are read ahead and counted
    # two at a time, and every result still comes back in the order of the search.
    from vellum_cli import counting, files, loading

    monkeypatch.setattr(counting, "CHUNK_BYTES", 4000)
    monkeypatch.setattr(counting, "CHUNK_FILES", 3)
    found = list(files.find([str(tree), "/proc/self/mem", str(tree / "readme.txt")], hidden=False, follow=False))
    chunks = list(counting.count_all(loading.Engine(ours), found, non_utf8="skip", num_threads=None))
    assert len(chunks) > 8
    got = [(r.source.label, r.tokens) if isinstance(r, counting.Counted) else r.message for c in chunks for r in c]
    expected = [
        f"{path}: not UTF-8, left out" if path.name == "latin1.txt" else (str(path), ours.count(path.read_bytes()))
        for path in walked(tree)
    ]
    assert got == expected + ["/proc/self/mem: Input/output error"]  # readme.txt is counted once


def test_non_utf8_files_can_be_left_out(tree, rank_file):
    counted = dict(rows(vellum("count", "-t", rank_file, tree).stdout))
    result = vellum("count", "--non-utf8", "skip", "-t", rank_file, tree)
    assert result.returncode == 0
    assert result.stderr.decode() == f"vellum: {tree / 'latin1.txt'}: not UTF-8, left out\n"
    left = dict(rows(result.stdout))
    assert str(tree / "latin1.txt") not in left
    assert left["TOTAL"] == counted.pop("TOTAL") - counted.pop(str(tree / "latin1.txt"))


def test_hidden_names_and_links_when_asked(tree, rank_file):
    result = vellum("count", "--hidden", "--follow", "-t", rank_file, tree, timeout=30)
    paths = [path for path, _ in rows(result.stdout)]
    assert str(tree / ".hidden.txt") in paths and str(tree / ".git" / "config") in paths
    assert str(tree / "link-to-readme") in paths
    # The link back up the tree is searched no further; the dangling one fails, the rest go on.
    assert f"vellum: {tree / 'nested' / 'deeper' / 'loop'}: a folder already searched" in result.stderr.decode()
    assert f"vellum: {tree / 'dangling'}: No such file or directory\n" in result.stderr.decode()
    assert f"vellum: {tree / 'nested' / 'memory'}: Input/output error\n" in result.stderr.decode()
    assert result.returncode == 1
    assert len(paths) == len(walked(tree, hidden=True)) + 2  # the link to a file, and TOTAL
    assert len(set(paths)) == len(paths)


def test_unreadable_paths_are_reported_and_the_run_goes_on(tree, rank_file, ours):
    # Run as root, a file cannot be made unreadable with chmod; these fail for root too.
    unreadable = {
        "/proc/self/mem": "Input/output error",  # opens, but reading from 0 fails
        str(tree / "dangling"): "No such file or directory",
        str(tree / "no-such-file"): "No such file or directory",
    }
    english = tree / "readme.txt"
    result = vellum("count", "-t", rank_file, *unreadable, english, tree / "folder.txt")
    assert result.returncode == 1
    assert sorted(result.stderr.decode().splitlines()) == sorted(f"vellum: {p}: {why}" for p, why in unreadable.items())
    expected_english = ours.count(english.read_bytes())
    inside = ours.count((tree / "folder.txt" / "inside.txt").read_bytes())
    assert rows(result.stdout) == [
        (str(english), expected_english),
        (str(tree / "folder.txt" / "inside.txt"), inside),
        ("TOTAL", expected_english + inside),
    ]


def test_standard_input(tree, rank_file, peer):
    text = samples.texts()["emoji"] + samples.texts()["cjk"]
    expected = len(peer.encode_ordinary(text))
    assert rows(vellum("count", "-t", rank_file, stdin=text.encode()).stdout) == [("-", expected), ("TOTAL", expected)]
    # "-" among other paths; a path named twice is counted once.
    english = str(tree / "readme.txt")
    mixed = rows(vellum("count", "-t", rank_file, english, "-", english, stdin=text.encode()).stdout)
    assert [path for path, _ in mixed] == [english, "-", "TOTAL"]
    assert mixed[1] == ("-", expected)
    assert vellum("count", "-t", rank_file, stdin=b"").stdout == b"0\t-\nTOTAL\t0\n"


def test_file_names_that_are_not_one_field(tmp_path, rank_file):
    # A tab or newline in a name would split its line; --json keeps the name exactly.
    name = "tab\there\nnewline.txt"
    (tmp_path / name).write_text("hello")
    plain = vellum("count", "-t", rank_file, tmp_path)
    assert plain.stdout.splitlines()[0] == b"1\t" + os.fsencode(str(tmp_path)) + b"/tab\\x09here\\x0anewline.txt"
    assert json.loads(vellum("count", "--json", "-t", rank_file, tmp_path).stdout)["files"] == {str(tmp_path / name): 1}


def test_encode_and_decode_round_trip(tmp_path, rank_file, ours, peer):
    text = "".join(samples.texts().values())
    (tmp_path / "text.txt").write_bytes(text.encode())
    encoded = vellum("encode", "-t", rank_file, "--file", tmp_path / "text.txt")
    assert encoded.returncode == 0, encoded.stderr
    assert [int(word) for word in encoded.stdout.split()] == peer.encode_ordinary(text)
    assert encoded.stdout.endswith(b"\n") and encoded.stdout.count(b"\n") == 1

    # Decoding gives back every byte, bytes that are not UTF-8 included, from stdin spaced
    # or as JSON, or from arguments.
    data = text.encode() + LATIN1
    spaced = vellum("encode", "-t", rank_file, stdin=data).stdout
    assert [int(word) for word in spaced.split()] == ours.encode(data)
    assert vellum("decode", "-t", rank_file, stdin=spaced).stdout == data
    as_json = vellum("encode", "--json", "-t", rank_file, stdin=data).stdout
    assert json.loads(as_json) == ours.encode(data)
    assert vellum("decode", "-t", rank_file, stdin=as_json).stdout == data
    hello = vellum("encode", "-t", rank_file, "hello world").stdout
    assert hello == " ".join(map(str, peer.encode_ordinary("hello world"))).encode() + b"\n"
    assert vellum("decode", "-t", rank_file, *hello.decode().split()).stdout == b"hello world"
    # An id that ends inside a character decodes to the bytes it holds.
    first = ours.encode("\U0001f600")[0]
    cut = vellum("decode", "-t", rank_file, first)
    assert (cut.returncode, cut.stdout) == (0, peer.decode_single_token_bytes(first))
    assert cut.stdout != "\U0001f600".encode()


def built_in(name):
    if not hasattr(vellum_core, "get_encoding"):
        pytest.skip("this vellum_core has no built-in encodings (get_encoding)")
    return vellum_core.get_encoding(name)


@pytest.mark.parametrize(
    ("option", "name"),
    [([], "o200k_base"), (["--encoding", "cl100k_base"], "cl100k_base"), (["-m", "gpt-4o"], "o200k_base"),
     (["--model", "gpt-4"], "cl100k_base"), (["--model", "text-davinci-003"], "p50k_base")],
    ids=["default", "encoding", "model", "model-prefix-free", "older-model"],
)
def test_built_in_encodings_by_name_and_model(tree, option, name):
    built_in(name)
    peer = tiktoken_encoding(name)
    files = [path for path in walked(tree) if path.name != "latin1.txt"]
    result = vellum("count", *option, *files)
    assert result.returncode == 0, result.stderr
    expected = [(str(path), len(peer.encode_ordinary(path.read_bytes().decode()))) for path in files]
    assert rows(result.stdout) == expected + [("TOTAL", sum(count for _, count in expected))]


def test_unknown_names(tmp_path):
    built_in("o200k_base")
    unknown = vellum("count", "--encoding", "o300k_base", stdin=b"x")
    assert unknown.returncode == 2 and unknown.stdout == b""
    assert "vellum: error: unknown encoding 'o300k_base' (known: " in unknown.stderr.decode()
    assert "o200k_base" in unknown.stderr.decode()
    model = vellum("count", "--model", "no-such-model", stdin=b"x")
    assert model.returncode == 2 and model.stdout == b""
    assert "vellum: error: no encoding is known for model 'no-such-model'" in model.stderr.decode()


@pytest.mark.parametrize(
    ("args", "stdin", "status", "message"),
    [
        (["count", "-t", "{missing}"], b"", 2, "vellum: error: {missing}: No such file or directory"),
        (["count", "-t", "{rank}", "-e", "o200k_base"], b"", 2, "not allowed with argument"),
        (["count", "--non-utf8", "drop", "-t", "{rank}"], b"", 2, "invalid choice: 'drop'"),
        (["count", "--threads", "0", "-t", "{rank}"], b"", 2, "must be at least 1"),
        (["decode", "-t", "{rank}"], b"1 2 x", 2, "vellum: error: not a token id: 'x'"),
        (["encode", "-t", "{rank}", "-f", "{missing}"], b"", 1, "vellum: {missing}: No such file or directory"),
        (["encode", "-t", "{rank}", "-f", "x", "text"], b"", 2, "not allowed with argument"),
    ],
    ids=["missing-tokenizer", "two-tokenizers", "bad-choice", "no-threads", "bad-id", "missing-text", "two-texts"],
)
def test_usage_errors(tmp_path, rank_file, args, stdin, status, message):
    fill = {"missing": str(tmp_path / "missing"), "rank": rank_file}
    result = vellum(*[arg.format(**fill) for arg in args], stdin=stdin)
    assert result.returncode == status
    assert message.format(**fill) in result.stderr.decode()
    assert result.stdout == b""


@pytest.mark.parametrize("name", ["gpt2-tokenizer.json", "o200k-tokenizer.json", "hf/all-MiniLM-L6-v2.tokenizer.json"])
def test_tokenizer_json_files_equal_huggingface(name):
    # Byte-level BPE files load exactly with BPETokenizer; the others (WordPiece here)
    # need the pipeline's Tokenizer, where the build has it.
    tokenizers = pytest.importorskip("tokenizers")
    path = vocab_path(name)
    text = samples.texts()["english"] + samples.texts()["cjk"]
    result = vellum("count", "-t", path, stdin=text.encode())
    if name.startswith("hf/") and not hasattr(getattr(vellum_core, "Tokenizer", None), "from_file"):
        assert result.returncode == 2
        assert f"vellum: error: {path}: cannot load a tokenizer: " in result.stderr.decode()
        return
    peer = tokenizers.Tokenizer.from_file(path)
    peer.no_truncation()
    expected = len(peer.encode(text, add_special_tokens=False).ids)
    assert rows(result.stdout) == [("-", expected), ("TOTAL", expected)], result.stderr


def test_sentencepiece_model_file(tmp_path):
    # Told from a rank file by its first byte; counted by the pipeline where the build has it.
    path = vocab_path("sentencepiece/llama-2.model")
    text = samples.texts()["english"]
    result = vellum("count", "-t", path, stdin=text.encode())
    if not hasattr(getattr(vellum_core, "Tokenizer", None), "from_file"):
        assert result.returncode == 2
        assert "a SentencePiece .model needs vellum_core.Tokenizer" in result.stderr.decode()
        return
    sentencepiece = pytest.importorskip("sentencepiece")
    expected = len(sentencepiece.SentencePieceProcessor(model_file=path).encode(text))
    assert rows(result.stdout) == [("-", expected), ("TOTAL", expected)]


def test_installed_command(rank_file):
    # The console script of the wheel, beside the interpreter, runs the same command.
    script = pathlib.Path(sys.executable).parent / "vellum"
    assert script.is_file(), f"{script} is not installed"
    result = subprocess.run([script, "count", "-t", rank_file], input=b"hello world", capture_output=True, timeout=60)
    assert result.stdout == b"2\t-\nTOTAL\t2\n", result.stderr


def on_terminal(args, env, feed_after: float) -> tuple[bytes, bytes, int]:
    """Runs the command with stderr on a pseudo-terminal and its input arriving only after
    `feed_after` seconds, so that the work takes that long. Gives stdout, what the
    terminal showed, and the exit status."""
    leader, follower = pty.openpty()
    # A new terminal is 0 columns wide, into which tqdm fits nothing.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [*COMMAND, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=follower, env=env
    )
    os.close(follower)
    time.sleep(feed_after)
    process.stdin.write(b"hello world " * 1000)
    process.stdin.close()
    stdout = process.stdout.read()
    process.wait(timeout=60)
    shown = b""
    while select.select([leader], [], [], 0.5)[0]:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return stdout, shown, process.returncode


def start_up_seconds(args, env) -> float:
    """How long the command takes to start and finish on empty input here and now: the
    bar's delay runs from the command's start, which on a loaded machine can come late."""
    started = time.monotonic()
    subprocess.run([*COMMAND, *args], input=b"", capture_output=True, env=env, check=True, timeout=120)
    return time.monotonic() - started


def test_progress_bar_on_a_terminal_only_with_tqdm(tmp_path, rank_file):
    pytest.importorskip("tqdm", reason="tqdm (the progress extra) is not installed")
    env = dict(os.environ)
    feed_after = 1.5 + 2 * start_up_seconds(["count", "-t", rank_file], env)
    stdout, shown, status = on_terminal(["count", "-t", rank_file], env, feed_after=feed_after)
    assert (status, stdout) == (0, b"2001\t-\nTOTAL\t2001\n")
    assert b"B/s" in shown or b"kB" in shown or b"KB" in shown, shown  # tqdm's bar, in bytes

    # Without tqdm there is no bar, and nothing else changes.
    blocker = tmp_path / "no-tqdm"
    (blocker / "tqdm").mkdir(parents=True)
    (blocker / "tqdm" / "__init__.py").write_text("raise ImportError('tqdm is not installed')\n")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(blocker), env.get("PYTHONPATH")]))
    stdout, shown, status = on_terminal(["count", "-t", rank_file], env, feed_after=1.5)
    assert (status, stdout, shown) == (0, b"2001\t-\nTOTAL\t2001\n", b"")
