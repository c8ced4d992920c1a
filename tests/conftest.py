"""Shared helpers: where the real vocabularies are, small fixture files, what a skip
means in CI, and which cases of the tests marked bulk run with --bulk-cover.

The peers and plain references that the benchmarks measure against are the ones the tests
check against, so bench/ is importable from the tests."""

import base64
import collections
import json
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from subjects import VOCAB_DIR  # noqa: E402


# ---------------------------------------------------------------------------------------
# Skips in CI
#
# CI (which sets CI=true) always has the shared vocabularies, the peers and the test tools,
# so a test that skips there would pass unseen over a broken set-up: such skips fail the
# run, and the summary lists them. Only a skip that the build under test explains is
# allowed, such as a sanitizer build that cannot run a case, and only when it is raised as
# SkippedForThisBuild.

IN_CI = os.environ.get("CI", "").lower() == "true"

# The module under test is the AddressSanitizer build (scripts/sanitize.sh preloads its
# runtime). Such runs are several times slower, and cannot limit a child's memory.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# The suite may run on pytest-xdist's workers: a skip is judged from its report, which
# the worker marks and the controller receives, and only the controller (or a run
# without workers) decides the exit status.
ALLOWED_SKIP = "skipped_for_this_build"


class SkippedForThisBuild(pytest.skip.Exception):
    """A skip due to the build under test (a sanitizer build, a build directory), not to
    something missing from the machine."""


_broken_skips: list[tuple[str, str]] = []  # (test, reason)


def _is_worker(config) -> bool:
    return hasattr(config, "workerinput")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if call.excinfo is not None and isinstance(call.excinfo.value, SkippedForThisBuild):
        report.user_properties.append((ALLOWED_SKIP, True))
        if isinstance(report.longrepr, tuple):  # shown as a plain skip, without the class name
            path, line, _ = report.longrepr
            report.longrepr = (path, line, f"Skipped: {call.excinfo.value.msg}")
    return report


def _note_skip(report) -> None:
    if report.skipped and (ALLOWED_SKIP, True) not in getattr(report, "user_properties", ()):
        longrepr = report.longrepr
        reason = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
        _broken_skips.append((report.nodeid, reason.removeprefix("Skipped: ")))


def pytest_runtest_logreport(report):
    _note_skip(report)


def pytest_collectreport(report):
    _note_skip(report)


def pytest_sessionfinish(session, exitstatus):
    if _is_worker(session.config):
        return
    if IN_CI and _broken_skips and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if not (IN_CI and _broken_skips):
        return
    terminalreporter.section("skipped in CI, where nothing may be missing", red=True)
    for test, reason in _broken_skips:
        terminalreporter.line(f"{test}: {reason}", red=True)
    terminalreporter.line(f"{len(_broken_skips)} skipped tests fail this run (CI=true)", red=True)


# ---------------------------------------------------------------------------------------
# Tests marked bulk (pyproject.toml): the volume of their input is their cost, not their
# paths through the code. With --bulk-cover, a bulk test with several parameters runs a
# few of its cases between which every value of each parameter comes up: every
# vocabulary, rule set, input or context it names still runs, though not in every
# combination, and the other cases are deselected. scripts/sanitize.sh runs them so,
# where every case costs several times more. Without it, every case runs.


def covering_cases(cases: list) -> set[int]:
    """Indices into `cases` (items of one test) that between them hold every value of
    each parameter: the case that brings the most values not yet held, then, of those
    that bring as many, the one whose values were picked least, so that a value of one
    parameter is not paired with the same value of the others each time."""
    values = [{(name, repr(value)) for name, value in case.callspec.params.items()} for case in cases]
    missing = set().union(*values)
    picked = collections.Counter()
    chosen: set[int] = set()
    while missing:
        best = max(range(len(cases)), key=lambda i: (len(values[i] & missing), -sum(picked[v] for v in values[i]), -i))
        chosen.add(best)
        missing -= values[best]
        picked.update(values[best])
    return chosen


def pytest_addoption(parser):
    parser.addoption("--bulk-cover", action="store_true",
                     help="of each test marked bulk, only cases enough for each parameter value to run once")


def pytest_collection_modifyitems(config, items):
    if not config.getoption("bulk_cover"):
        return
    tests: dict[tuple, list] = {}
    for item in items:
        if item.get_closest_marker("bulk") is not None and hasattr(item, "callspec"):
            tests.setdefault((item.path, item.originalname), []).append(item)
    dropped = set()
    for cases in tests.values():
        chosen = covering_cases(cases)
        dropped |= {id(case) for i, case in enumerate(cases) if i not in chosen}
    if dropped:
        config.hook.pytest_deselected(items=[item for item in items if id(item) in dropped])
        items[:] = [item for item in items if id(item) not in dropped]


# ---------------------------------------------------------------------------------------
# The id-list path of the module under test: on a 3.12 release build, the ints of ids
# below 2**18 are immortal and kept for the process. scripts/test.sh sets
# VELLUM_PLAIN_REFCOUNTS=1 where it runs tests against the module that counts each
# reference, as a debug interpreter (sys.gettotalrefcount) builds it too.
IMMORTAL_INTS = os.environ.get("VELLUM_PLAIN_REFCOUNTS") != "1" and not hasattr(sys, "gettotalrefcount")
INT_TABLE_IDS = 1 << 18


# ---------------------------------------------------------------------------------------
# Vocabularies and fixture files


def vocab_path(name: str) -> str:
    """Path of a real vocabulary, or skip the test when it is absent."""
    path = VOCAB_DIR / name
    if not path.exists():
        pytest.skip(f"real vocabulary {name} not found in {VOCAB_DIR} (../shared is absent)")
    return str(path)


def tiktoken_encoding(name: str):
    """tiktoken's Encoding `name`, with its registry's pattern and no special tokens, built
    from the local rank file (skips when tiktoken or the file is absent)."""
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    from subjects import registry_pattern

    ranks = load_tiktoken_bpe(vocab_path(f"{name}.tiktoken"))
    return tiktoken.Encoding(name, pat_str=registry_pattern(name), mergeable_ranks=ranks, special_tokens={})


def write_tiktoken(path: pathlib.Path, tokens: dict[bytes, int]) -> str:
    """A rank file with one '<base64> <rank>' line per token."""
    lines = [f"{base64.b64encode(token).decode()} {rank}" for token, rank in tokens.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_bytes(path: pathlib.Path, data: bytes) -> str:
    """A file holding exactly `data`."""
    path.write_bytes(data)
    return str(path)


def write_hf_json(path: pathlib.Path, vocab, merges, **top_level) -> str:
    """A tokenizer.json with the given model vocab and merges, plus other top-level members."""
    path.write_text(json.dumps({"model": {"type": "BPE", "vocab": vocab, "merges": merges}, **top_level}))
    return str(path)


def byte_vocab() -> dict[bytes, int]:
    """Every single byte as a token, with the byte's value as its rank."""
    return {bytes([b]): b for b in range(256)}


# Whitespace runs of every kind, digits, contractions and underscores, around words.
SYNTHETIC_ASCII = "".join(
    [
        "a  b   c\t\td\n\ne\r\nf \t g \n h\x0b\x0ci\r\r\n\n  \n\t j ",
        "1 22 333 4444 55555 1234567890123 3.14159 1e-9 0x1F 1,000,000 v2.0.1 ",
        "it's they're we've I'm you'll he'd don't IT'S 'quoted' ''s '''s o'clock ",
        "snake_case __dunder__ _private a_b_c ___ _ __init__(self) x_1 = y__2 ",
        "   trailing   \n\n\n   \t\t\t  ",
        "".join(chr(c) for c in range(1, 128)),
        "  \x00 \x01\x02 \x7f~~ !!! ??? ... --- *** ",
    ]
)


def ascii_corpus(max_bytes: int = 400_000) -> str:
    """Real ASCII text from this machine: licence prose and Python standard-library
    sources, then the synthetic cases above."""
    import sysconfig

    files = sorted(pathlib.Path("/usr/share/common-licenses").glob("*"))
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files += [stdlib / name for name in ("textwrap.py", "json/decoder.py", "argparse.py", "difflib.py")]
    parts, size = [], 0
    for path in files:
        if not path.is_file() or size >= max_bytes:
            continue
        text = path.read_bytes().decode("ascii", "ignore")
        parts.append(text)
        size += len(text)
    return "".join(parts)[:max_bytes] + SYNTHETIC_ASCII
