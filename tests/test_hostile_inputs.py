"""Hostile inputs: broken, strange and huge files, paths and texts.

Each case must end in the library's documented error, or a clear one, or in a correct
result; never in a crash, a hang or a lost byte. Every case runs in a child interpreter,
so that a crash (a segfault, a sanitizer abort) or a hang fails that case with the
child's output instead of ending the whole run. The child's time limit only guards
against hangs; it measures nothing.
"""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
from dataclasses import dataclass
from typing import Callable

import pytest

import vellum_core
from conftest import UNDER_ASAN, SkippedForThisBuild, byte_vocab, vocab_path, write_bytes, write_hf_json, write_tiktoken

MiB = 1 << 20
HANG_GUARD_SECONDS = 600
# Children may use this much address space, so that a case that runs away with memory
# fails with MemoryError instead of waking the kernel's OOM killer on a shared machine.
# AddressSanitizer reserves terabytes of address space and cannot run under such a limit
# (UNDER_ASAN).
CHILD_ADDRESS_SPACE = 8 << 30

# ---------------------------------------------------------------------------------------
# The child interpreter

CHILD_PRELUDE = r"""
import json, random, re, sys
from vellum_core import BPETokenizer, Compressor, WordPieceTokenizer
MiB = 1 << 20

def decoded_bytes(tokenizer, ids):
    # The bytes decode joined, also when they are not UTF-8.
    try:
        return tokenizer.decode(ids).encode()
    except UnicodeDecodeError as error:
        return error.object

def random_bytes(n):
    return random.Random(7).randbytes(n)

def difference(actual, expected):
    # None when the sequences are equal, else where they first part: the sequences
    # themselves are too long to print.
    if actual == expected:
        return None
    at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    return {"at": at, "lengths": [len(actual), len(expected)],
            "actual": repr(actual[at:at + 16]), "expected": repr(expected[at:at + 16])}

def count_against(tokenizer, text, expected_ids):
    # None when count gives the number of expected ids, else both numbers.
    count = tokenizer.count(text)
    return None if count == len(expected_ids) else f"count {count}, expected {len(expected_ids)}"

def disagreements(tokenizer, text, expected_ids):
    # How encode and count part from the expected ids, given as bytes (the small
    # vocabularies' ids are all below 256): None for each that agrees.
    return [difference(bytes(tokenizer.encode(text)), expected_ids), count_against(tokenizer, text, expected_ids)]

# The ids of rank_small and json_small below, byte by byte: bytes outside the vocabulary
# are id 0.
RANK_SMALL_IDS = bytes({ord("a"): 1, ord("b"): 2, ord(" "): 4}.get(b, 0) for b in range(256))
JSON_SMALL_IDS = bytes({ord("a"): 1, ord("b"): 5, ord(" "): 4}.get(b, 0) for b in range(256))

def rank_small_ids(text):
    # No merges: one id per byte.
    return text.translate(RANK_SMALL_IDS)

def json_small_ids(text):
    # The merges 'a a' then 'aa aa' make each run of n letters a (id 1, and no other byte
    # is) into n // 4 'aaaa', then at most one 'aa' and one 'a'.
    def merged(run):
        n = len(run[0])
        return bytes([3]) * (n // 4) + bytes([2]) * (n % 4 // 2) + bytes([1]) * (n % 2)
    return re.sub(rb"\x01{2,}", merged, text.translate(JSON_SMALL_IDS))

def without_hash_starts(text):
    # A word that starts with '##' and goes on starts with a continuation piece, which
    # decode joins to the word before; a letter in front keeps it a word of its own.
    return re.sub(rb"(?<!\S)(?=##\S)", b"x", text)
"""

CHILD_RUN = """
try:
    value = eval(EXPRESSION)
except BaseException as error:
    try:
        message = str(error)
    except BaseException:
        message = repr(error)
    print(json.dumps({"error": type(error).__name__, "message": message}))
else:
    print(json.dumps({"value": value}))
"""


def module_search_path() -> str:
    """The directory this run imports vellum_core from, first, for the child."""
    here = os.path.dirname(vellum_core.__file__)
    return os.pathsep.join([here] + [p for p in sys.path if p])


def limit_address_space() -> None:
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE))


def run_child(names: dict, expression: str, command_prefix: tuple[str, ...] = ()) -> dict:
    code = CHILD_PRELUDE + f"globals().update({names!r})\nEXPRESSION = {expression!r}\n" + CHILD_RUN
    env = dict(os.environ, PYTHONPATH=module_search_path())
    try:
        child = subprocess.run(
            [*command_prefix, sys.executable, "-c", code],
            capture_output=True,
            timeout=HANG_GUARD_SECONDS,
            env=env,
            preexec_fn=None if UNDER_ASAN else limit_address_space,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"hang: no result after {HANG_GUARD_SECONDS} s for {expression}")
    stderr = child.stderr.decode(errors="replace")
    assert child.returncode == 0, f"the child crashed (exit {child.returncode}):\n{stderr[-6000:]}"
    return json.loads(child.stdout.decode().splitlines()[-1])


# ---------------------------------------------------------------------------------------
# Expected outcomes


@dataclass
class Raises:
    error: str
    message: str = ""  # a template over the case's names, e.g. "Cannot open vocab.txt: {path}"
    prefix: bool = False  # the message only has to start with it
    contains: str = ""

    def check(self, outcome: dict, names: dict) -> None:
        assert "error" in outcome, f"expected {self.error}, got the result {outcome['value']!r}"
        assert outcome["error"] == self.error, outcome
        expected = self.message.format(**names)
        if self.prefix:
            assert outcome["message"].startswith(expected), outcome
        elif self.message:
            assert outcome["message"] == expected, outcome
        assert self.contains in outcome["message"], outcome


@dataclass
class Returns:
    value: object

    def check(self, outcome: dict, names: dict) -> None:
        assert "value" in outcome, f"expected {self.value!r}, got {outcome}"
        assert outcome["value"] == self.value


@dataclass
class Case:
    id: str
    files: Callable[[pathlib.Path], dict]  # makes the case's files; returns the names
    expression: str  # evaluated in the child with those names
    expect: object
    unprivileged: bool = False  # run the child without the right to read others' files
    needs_memory_limit: bool = False  # only safe where the child's memory can be limited


def cases(*all_cases: Case):
    return [pytest.param(case, id=case.id) for case in all_cases]


def run_case(case: Case, tmp_path: pathlib.Path) -> None:
    if case.needs_memory_limit and UNDER_ASAN:
        raise SkippedForThisBuild("may exhaust memory, and AddressSanitizer runs cannot limit the child's address space")
    prefix: tuple[str, ...] = ()
    if case.unprivileged:
        prefix = unprivileged_prefix()
    names = case.files(tmp_path)
    try:
        outcome = run_child(names, case.expression, prefix)
    finally:
        # pytest keeps the folders of recent runs; the huge files need not stay.
        for path in tmp_path.iterdir():
            if path.is_file() and path.stat().st_size > MiB:
                path.unlink()
    case.expect.check(outcome, names)


def unprivileged_prefix() -> tuple[str, ...]:
    """A command prefix under which a file with mode 000 cannot be opened."""
    if os.geteuid() != 0:
        return ()
    # Root reads every file through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; setpriv
    # drops both from the child, which then meets the file's permission bits.
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root and setpriv (util-linux) is absent: no way to make a file unreadable")
    prefix = (setpriv, "--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search")
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot drop file-access capabilities here: {probe.stderr.decode(errors='replace')}")
    return prefix


# ---------------------------------------------------------------------------------------
# Files


def file_with(name: str, contents: bytes) -> Callable[[pathlib.Path], dict]:
    def make(tmp_path: pathlib.Path) -> dict:
        path = tmp_path / name
        path.write_bytes(contents)
        return {"path": str(path)}

    return make


def missing(name: str):
    return lambda tmp_path: {"path": str(tmp_path / name)}


def directory(tmp_path: pathlib.Path) -> dict:
    return {"path": str(tmp_path)}


def below_a_file(tmp_path: pathlib.Path) -> dict:
    (tmp_path / "plain").write_bytes(b"QQ== 1\n")
    return {"path": str(tmp_path / "plain" / "child")}


def too_long(tmp_path: pathlib.Path) -> dict:
    return {"path": str(tmp_path / ("x" * 5000))}


def nul_after(contents: bytes):
    """A path of a good file, then a NUL and more: a loader that cut the path at the NUL
    would load that file."""

    def make(tmp_path: pathlib.Path) -> dict:
        good = tmp_path / "good"
        good.write_bytes(contents)
        return {"path": str(good) + "\0.bak", "good": str(good)}

    return make


def unreadable(contents: bytes):
    def make(tmp_path: pathlib.Path) -> dict:
        path = tmp_path / "locked"
        path.write_bytes(contents)
        path.chmod(0)
        tmp_path.chmod(0o755)
        return {"path": str(path)}

    return make


def non_utf8_path(contents: bytes | None):
    """A bytes path whose file name is not UTF-8; the file exists when contents is given."""

    def make(tmp_path: pathlib.Path) -> dict:
        path = os.fsencode(tmp_path) + b"/\xff\xfe-name"
        if contents is not None:
            with open(path, "wb") as f:
                f.write(contents)
        return {"path": path}

    return make


def real_prefix(name: str, size: int, cut_after_space: bool = False):
    """The first `size` bytes of a real vocabulary, or up to just after the last space in
    them (so that the last line's rank field is empty)."""

    def make(tmp_path: pathlib.Path) -> dict:
        data = pathlib.Path(vocab_path(name)).read_bytes()[:size]
        if cut_after_space:
            data = data[: data.rindex(b" ") + 1]
        path = tmp_path / ("prefix-" + name)
        path.write_bytes(data)
        return {"path": str(path)}

    return make


def big_file(name: str, chunk: bytes, repeat: int, tail: bytes = b"", head: bytes = b""):
    def make(tmp_path: pathlib.Path) -> dict:
        path = tmp_path / name
        with open(path, "wb") as f:
            f.write(head)
            f.write(chunk * repeat)
            f.write(tail)
        return {"path": str(path)}

    return make


RANK_LINES = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))
LINE_100 = RANK_LINES.index(base64.b64encode(bytes([100])) + b" 100")
BINARY = bytes(range(256)) * 4
GOOD_JSON = json.dumps({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}}).encode()
DEEP = 100_000

TIKTOKEN = "BPETokenizer.from_tiktoken_file(path)"
HF_JSON = "BPETokenizer.from_hf_json(path)"
VOCAB_TXT = "WordPieceTokenizer(path)"


def json_with_id(value: str) -> Callable[[pathlib.Path], dict]:
    return file_with("id.json", b'{"model": {"vocab": {"a": %s}}}' % value.encode())


FILE_CASES = cases(
    # tiktoken rank files
    Case("tiktoken-missing", missing("none.tiktoken"), TIKTOKEN, Raises("RuntimeError", "Cannot open tiktoken file: {path}")),
    Case("tiktoken-empty", file_with("e.tiktoken", b""), TIKTOKEN, Raises("RuntimeError", "tiktoken file loaded but vocab is empty.")),
    # A directory opens for reading on Linux; reading it then fails, which ends the file.
    Case("tiktoken-directory", directory, TIKTOKEN, Raises("RuntimeError", "tiktoken file loaded but vocab is empty.")),
    Case("tiktoken-below-a-file", below_a_file, TIKTOKEN, Raises("RuntimeError", "Cannot open tiktoken file: {path}")),
    Case("tiktoken-path-too-long", too_long, TIKTOKEN, Raises("RuntimeError", "Cannot open tiktoken file: {path}")),
    # Python messages end at a NUL, so only the part before it can be compared.
    Case("tiktoken-nul-in-path", nul_after(RANK_LINES), TIKTOKEN, Raises("RuntimeError", "Cannot open tiktoken file: {good}", prefix=True)),
    Case("tiktoken-unreadable", unreadable(RANK_LINES), TIKTOKEN, Raises("RuntimeError", "Cannot open tiktoken file: {path}"), unprivileged=True),
    Case("tiktoken-non-utf8-path", non_utf8_path(RANK_LINES), TIKTOKEN + ".encode('hi')", Returns([104, 105])),
    Case("tiktoken-non-utf8-path-missing", non_utf8_path(None), TIKTOKEN,
         Raises("RuntimeError", "Cannot open tiktoken file: ", prefix=True, contains="-name")),
    Case("tiktoken-cut-in-base64", file_with("cut.tiktoken", RANK_LINES[: LINE_100 + 2]), TIKTOKEN + ".decode([99, 100])", Returns("c")),
    Case("tiktoken-cut-after-space", file_with("cut.tiktoken", RANK_LINES[: LINE_100 + 5]), TIKTOKEN, Raises("ValueError", "stoi")),
    Case("tiktoken-cut-in-rank", file_with("cut.tiktoken", RANK_LINES[: LINE_100 + 7]), TIKTOKEN + ".decode([10])", Returns("d")),
    Case("tiktoken-real-prefix", real_prefix("cl100k_base.tiktoken", 100_000), TIKTOKEN + ".decode([0, 1, 2])", Returns('!"#')),
    Case("tiktoken-real-cut-after-space", real_prefix("r50k_base.tiktoken", 50_000, cut_after_space=True), TIKTOKEN, Raises("ValueError", "stoi")),
    Case("tiktoken-text", file_with("t.tiktoken", b"hello world\nthis is not a rank file\n"), TIKTOKEN, Raises("ValueError", "stoi")),
    Case("tiktoken-binary", file_with("b.tiktoken", BINARY), TIKTOKEN, Raises("ValueError", "stoi")),
    Case("tiktoken-rank-past-int32", file_with("r.tiktoken", b"QQ== 2147483648\n"), TIKTOKEN, Raises("IndexError", "stoi")),
    Case("tiktoken-rank-of-40-digits", file_with("r.tiktoken", b"QQ== " + b"9" * 40 + b"\n"), TIKTOKEN, Raises("IndexError", "stoi")),
    Case("tiktoken-extreme-ranks", file_with("r.tiktoken", b"QQ== 2147483647\nQg== -2147483648\n"),
         TIKTOKEN + ".decode([2147483647, -2147483648, 0])", Returns("AB")),
    Case("tiktoken-200MB-one-token", big_file("big.tiktoken", b"QUFB", 50_000_000, b" 7\n"),
         "len(" + TIKTOKEN + ".decode([7]))", Returns(150_000_000)),
    Case("tiktoken-200MB-of-line-feeds", big_file("big.tiktoken", b"\n", 200_000_000, b"QUI= -7"),
         TIKTOKEN + ".decode([-7])", Returns("AB"), needs_memory_limit=True),
    Case("tiktoken-200MB-no-line-feed", big_file("big.tiktoken", b"QUFBQUFB", 25_000_000), TIKTOKEN,
         Raises("RuntimeError", "tiktoken file loaded but vocab is empty.")),
    # tokenizer.json
    Case("json-missing", missing("none.json"), HF_JSON, Raises("RuntimeError", "Cannot open tokenizer.json: {path}")),
    Case("json-empty", file_with("e.json", b""), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-directory", directory, HF_JSON, Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-below-a-file", below_a_file, HF_JSON, Raises("RuntimeError", "Cannot open tokenizer.json: {path}")),
    Case("json-nul-in-path", nul_after(GOOD_JSON), HF_JSON, Raises("RuntimeError", "Cannot open tokenizer.json: {good}", prefix=True)),
    Case("json-unreadable", unreadable(GOOD_JSON), HF_JSON, Raises("RuntimeError", "Cannot open tokenizer.json: {path}"), unprivileged=True),
    Case("json-non-utf8-path", non_utf8_path(GOOD_JSON), HF_JSON + ".encode('ab')", Returns([2])),
    Case("json-non-utf8-path-missing", non_utf8_path(None), HF_JSON,
         Raises("RuntimeError", "Cannot open tokenizer.json: ", prefix=True, contains="-name")),
    Case("json-real-prefix", real_prefix("gpt2-tokenizer.json", 100_000), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True, contains="unexpected end of input")),
    Case("json-text", file_with("t.json", b"hello world"), HF_JSON, Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-binary", file_with("b.json", BINARY), HF_JSON, Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-binary-high-bytes", file_with("b.json", BINARY[::-1]), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-utf16", file_with("u.json", GOOD_JSON.decode().encode("utf-16")), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-invalid-utf8-in-string", file_with("u.json", b'{"model": {"vocab": {"\xff": 0}}}'), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True)),
    Case("json-deep-arrays-in-vocab", file_with("d.json", b'{"model": {"vocab": ' + b"[" * DEEP + b"]" * DEEP + b"}}"), HF_JSON,
         Raises("RuntimeError", "[json.exception.type_error.302] type must be number, but is array")),
    Case("json-deep-objects-in-vocab", file_with("d.json", b'{"model": {"vocab": ' + b'{"a": ' * DEEP + b"0" + b"}" * DEEP + b"}}"),
         HF_JSON, Raises("RuntimeError", "[json.exception.type_error.302] type must be number, but is object")),
    # A merge that is an array other than a pair of strings fails, with the JSON
    # library's type error or the loader's own message about the pair.
    Case("json-deep-arrays-in-merges",
         file_with("d.json", b'{"model": {"vocab": {"a": 0}, "merges": ' + b"[" * DEEP + b"]" * DEEP + b"}}"),
         HF_JSON, Raises("RuntimeError")),
    Case("json-deep-arrays-top-level", file_with("d.json", b"[" * (10 * DEEP) + b"]" * (10 * DEEP)), HF_JSON,
         Raises("RuntimeError", "tokenizer.json loaded but vocab is empty.")),
    Case("json-id-past-int32", json_with_id("2147483648"), HF_JSON + ".encode('a')", Returns([-2147483648])),
    Case("json-id-uint64-max", json_with_id("18446744073709551615"), HF_JSON + ".encode('a')", Returns([-1])),
    Case("json-id-float-past-int32", json_with_id("1e30"), HF_JSON + ".encode('a')", Returns([2147483647])),
    Case("json-id-past-double", json_with_id("1e400"), HF_JSON,
         Raises("RuntimeError", "JSON parse error: ", prefix=True, contains="number overflow")),
    Case("json-id-string", json_with_id('"5"'), HF_JSON, Raises("RuntimeError", "[json.exception.type_error.302] type must be number, but is string")),
    Case("json-100MB-token", big_file("big.json", b"a", 100_000_000, b'": 3}}}', head=b'{"model": {"vocab": {"'),
         "len(" + HF_JSON + ".decode([3]))", Returns(100_000_000)),
    # vocab.txt
    Case("vocab-missing", missing("none.txt"), VOCAB_TXT, Raises("RuntimeError", "Cannot open vocab.txt: {path}")),
    Case("vocab-empty", file_with("e.txt", b""), VOCAB_TXT, Raises("RuntimeError", "vocab.txt is empty: {path}")),
    Case("vocab-line-feeds-only", file_with("e.txt", b"\n" * 1000), VOCAB_TXT, Raises("RuntimeError", "vocab.txt is empty: {path}")),
    Case("vocab-directory", directory, VOCAB_TXT, Raises("RuntimeError", "vocab.txt is empty: {path}")),
    Case("vocab-below-a-file", below_a_file, VOCAB_TXT, Raises("RuntimeError", "Cannot open vocab.txt: {path}")),
    Case("vocab-nul-in-path", nul_after(b"a\n##a\n"), VOCAB_TXT, Raises("RuntimeError", "Cannot open vocab.txt: {good}", prefix=True)),
    Case("vocab-unreadable", unreadable(b"a\n"), VOCAB_TXT, Raises("RuntimeError", "Cannot open vocab.txt: {path}"), unprivileged=True),
    Case("vocab-non-utf8-path", non_utf8_path(b"a\n##a\n"), VOCAB_TXT + ".encode('aaa')", Returns([0, 1, 1])),
    Case("vocab-non-utf8-path-missing", non_utf8_path(None), VOCAB_TXT,
         Raises("RuntimeError", "Cannot open vocab.txt: ", prefix=True, contains="-name")),
    Case("vocab-real-prefix", real_prefix("wordpiece-vocab.txt", 20_000), VOCAB_TXT + ".encode('the [UNK]')", Returns([1996, 100])),
    Case("vocab-binary", file_with("b.txt", BINARY), VOCAB_TXT + ".encode('abc')", Returns([100])),
    Case("vocab-200MB-of-line-feeds", big_file("big.txt", b"\n", 200_000_000, b"hello"),
         "(lambda t: [t.encode('hello'), t.decode([200000000])])(" + VOCAB_TXT + ")", Returns([[200_000_000], "hello"]),
         needs_memory_limit=True),
    Case("vocab-4MB-line", big_file("long.txt", b"a", 4 * MiB, b"\n##a\n"),
         "(lambda t: [t.count('a' * (4 * MiB)), t.count('a' * (4 * MiB + 3))])(" + VOCAB_TXT + ")", Returns([1, 4])),
)


@pytest.mark.parametrize("case", FILE_CASES)
def test_hostile_files(case, tmp_path):
    run_case(case, tmp_path)


# ---------------------------------------------------------------------------------------
# Texts


def byte_level_char(b: int) -> str:
    """The character byte-level tokenizer.json files write for byte b."""
    itself = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    if b in itself:
        return chr(b)
    return chr(0x100 + [x for x in range(256) if x not in itself].index(b))


def small_vocabularies(tmp_path: pathlib.Path) -> dict:
    """Small vocabularies, and complete ones in which every byte is a token."""
    return {
        "rank_small": write_tiktoken(tmp_path / "small.tiktoken", {b"a": 1, b"b": 2, b" ": 4}),
        "rank_complete": write_tiktoken(tmp_path / "complete.tiktoken", {**byte_vocab(), b"aa": 256, b"  ": 257}),
        "json_small": write_hf_json(tmp_path / "small.json", {"a": 1, "aa": 2, "aaaa": 3, " ": 4, "b": 5}, ["a a", "aa aa"]),
        "json_complete": write_hf_json(
            tmp_path / "complete.json",
            {**{byte_level_char(b): b for b in range(256)}, "aa": 256, "\u0120\u0120": 257},
            ["a a", "\u0120 \u0120"],
            pre_tokenizer={"type": "ByteLevel"},
        ),
        "wordpiece_small": write_bytes(tmp_path / "small.txt", b"a\n##a\nb\n"),
        "wordpiece_complete": write_bytes(
            tmp_path / "complete.txt",
            b"".join(bytes([b]) + b"\n" for b in range(256) if b != 10)
            + b"".join(b"##" + bytes([b]) + b"\n" for b in range(256) if b != 10),
        ),
    }


# Under AddressSanitizer the huge texts are 16 MiB: that still reaches every path that
# depends on size (huge-page blocks start at 4 MiB), and the plain run covers 100 MiB.
N = (16 if UNDER_ASAN else 100) * MiB
HUGE = f"{N // MiB}MiB"
LETTERS = f"b'a' * {N}"
SPACES = f"b' ' * {N}"
RANDOM = f"random_bytes({N})"


def text_case(id: str, expression: str, expect) -> Case:
    return Case(id, small_vocabularies, expression, expect)


def rank(name: str) -> str:
    return f"BPETokenizer.from_tiktoken_file({name})"


def hf(name: str) -> str:
    return f"BPETokenizer.from_hf_json({name})"


def wordpiece(name: str) -> str:
    return f"WordPieceTokenizer({name})"


# On a complete vocabulary decode(encode(t)) is t: no byte is lost.
ROUND_TRIP = "(lambda tok, t: difference(decoded_bytes(tok, tok.encode(t)), t))"
COUNT_IS_ENCODE_LENGTH = "(lambda tok, t: tok.count(t) == len(tok.encode(t)))"

COMPRESSOR = "Compressor()"

TEXT_CASES = cases(
    # One pre-token of N bytes, merged down by the merge list: 'aaaa' pieces.
    text_case(f"json-merges-{HUGE}-letter", f"{hf('json_small')}.count({LETTERS})", Returns(N // 4)),
    text_case(f"json-{HUGE}-spaces", f"{hf('json_small')}.count({SPACES})", Returns(N)),
    text_case(f"json-{HUGE}-random", f"count_against({hf('json_small')}, t := {RANDOM}, json_small_ids(t))", Returns(None)),
    text_case(f"rank-{HUGE}-letter", f"{rank('rank_small')}.count({LETTERS})", Returns(N)),
    text_case(f"rank-{HUGE}-spaces-encode", f"{rank('rank_small')}.encode({SPACES}).count(4)", Returns(N)),
    text_case(f"rank-{HUGE}-random", f"{rank('rank_small')}.count({RANDOM})", Returns(N)),
    text_case(f"wordpiece-{HUGE}-letter", f"{wordpiece('wordpiece_small')}.count({LETTERS})", Returns(N)),
    text_case(f"wordpiece-{HUGE}-spaces", f"{wordpiece('wordpiece_small')}.encode({SPACES})", Returns([])),
    text_case(f"wordpiece-{HUGE}-random", f"{COUNT_IS_ENCODE_LENGTH}({wordpiece('wordpiece_small')}, {RANDOM})", Returns(True)),
    text_case(f"not-loaded-{HUGE}-random", f"{COUNT_IS_ENCODE_LENGTH}(BPETokenizer(), {RANDOM})", Returns(True)),
    # The ids themselves, on less random text: a list of 100 Mi ids is slow to build and
    # compare under AddressSanitizer.
    text_case("json-random-ids", f"disagreements({hf('json_small')}, t := random_bytes({8 * MiB}), json_small_ids(t))",
              Returns([None, None])),
    text_case("rank-random-ids", f"disagreements({rank('rank_small')}, t := random_bytes({8 * MiB}), rank_small_ids(t))",
              Returns([None, None])),
    # No byte is lost on complete vocabularies.
    text_case("rank-complete-round-trip-letters", f"{ROUND_TRIP}({rank('rank_complete')}, b'a' * {8 * MiB})", Returns(None)),
    text_case("rank-complete-round-trip-spaces", f"{ROUND_TRIP}({rank('rank_complete')}, b' ' * {8 * MiB})", Returns(None)),
    text_case("rank-complete-round-trip-random", f"{ROUND_TRIP}({rank('rank_complete')}, random_bytes({8 * MiB}))", Returns(None)),
    text_case("json-complete-round-trip-letters", f"{ROUND_TRIP}({hf('json_complete')}, b'a' * {8 * MiB})", Returns(None)),
    text_case("json-complete-round-trip-spaces", f"{ROUND_TRIP}({hf('json_complete')}, b' ' * {8 * MiB})", Returns(None)),
    text_case("json-complete-round-trip-random", f"{ROUND_TRIP}({hf('json_complete')}, random_bytes({8 * MiB}))", Returns(None)),
    # WordPiece gives back the words, joined by single spaces; words that start with '##'
    # are kept out of the random text and checked on their own below.
    text_case("wordpiece-complete-round-trip-random",
              f"(lambda tok, t: difference(decoded_bytes(tok, tok.encode(t)), b' '.join(t.split())))"
              f"({wordpiece('wordpiece_complete')}, without_hash_starts(random_bytes({8 * MiB})))",
              Returns(None)),
    text_case("wordpiece-complete-hash-start-joins-the-word-before",
              f"(lambda tok: tok.decode(tok.encode('x ##ab ## ###c d')))({wordpiece('wordpiece_complete')})",
              Returns("xab ###c d")),
    # The compressor on huge runs and on phrases repeated a million times.
    text_case(f"compress-{HUGE}-letter", f"len({COMPRESSOR}.compress({LETTERS}))", Returns(N)),
    text_case(f"decompress-{HUGE}-letter", f"len({COMPRESSOR}.decompress({LETTERS}))", Returns(N)),
    text_case("compress-16MiB-blanks", f"{COMPRESSOR}.compress(b' \\t\\r\\n' * {4 * MiB})", Returns("")),
    text_case("compress-phrase-million-times", f"{COMPRESSOR}.compress(b'as well as ' * {MiB}) == "
              f"' '.join(['and as well as'] * {MiB // 2})", Returns(True)),
    text_case("decompress-abbreviation-million-times", f"{COMPRESSOR}.decompress(b'x FYI ' * {MiB}) == "
              f"'x for your information ' * {MiB}", Returns(True)),
)


@pytest.mark.parametrize("case", TEXT_CASES)
def test_hostile_texts(case, tmp_path):
    run_case(case, tmp_path)
