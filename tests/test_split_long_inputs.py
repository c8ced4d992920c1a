"""The preset scanners on 10 MiB inputs that are one long run of a kind: each must come
back whole (decode gives the text back, count agrees with encode), without a crash.
Under AddressSanitizer the runs are 5 MiB, still above the 4 MiB from which long
pre-tokens and ids take huge-page blocks.
tiktoken's regex overflows its stack on 1 MiB of spaces; a scanner that recursed or
backtracked would do the same or hang.

Each preset runs in a child interpreter, so that a crash fails its case with the child's
output instead of ending the whole run. The time limit only guards against hangs; it
measures nothing.
"""

import json
import os
import subprocess
import sys

import pytest

import vellum_core
from conftest import UNDER_ASAN, vocab_path

HANG_GUARD_SECONDS = 600
RUN_BYTES = (5 if UNDER_ASAN else 10) << 20

LONG_INPUTS = {
    "one letter": "'a'",
    "spaces": "' '",
    "one CJK character": "'\\u4e2d'",
    "digits": "'7'",
    "alternating CR and LF": "'\\r\\n'",
    "'s repeated": '"\'s"',
}

CHILD = """
import json, sys
from vellum_core import BPETokenizer
path, pattern, units, size = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
tokenizer = BPETokenizer.from_tiktoken_file(path, pattern=pattern)
results = {}
for name, unit in units.items():
    unit = eval(unit)
    text = unit * (size // len(unit.encode()))
    ids = tokenizer.encode(text)
    results[name] = {"round_trip": tokenizer.decode(ids) == text, "count": tokenizer.count(text) == len(ids)}
print(json.dumps(results))
"""


@pytest.mark.bulk
@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "o200k_base"])
def test_ten_mib_runs_come_back_whole(name):
    path = vocab_path(f"{name}.tiktoken")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(vellum_core.__file__), *sys.path]))
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD, path, name, json.dumps(LONG_INPUTS), str(RUN_BYTES)],
            capture_output=True,
            timeout=HANG_GUARD_SECONDS,
            env=env,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"hang: no result after {HANG_GUARD_SECONDS} s")
    assert child.returncode == 0, f"the child crashed (exit {child.returncode}):\n{child.stderr.decode()[-6000:]}"
    results = json.loads(child.stdout.decode().splitlines()[-1])
    assert results == {kind: {"round_trip": True, "count": True} for kind in LONG_INPUTS}
