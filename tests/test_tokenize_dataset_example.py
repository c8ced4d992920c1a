"""The HF datasets example: map(batched=True, num_proc=4) with a built-in encoding in
fn_kwargs, which reaches the worker processes by pickling, gives tiktoken's
encode_ordinary of every row in the rows' order; from a local data file through the
command line too, with the hub offline."""

import json
import os
import subprocess
import sys

import pytest

import samples
import vellum_core
from conftest import ROOT, tiktoken_encoding

datasets = pytest.importorskip("datasets", reason="datasets is not installed (requirements-test.txt has it)")

sys.path.insert(0, str(ROOT / "examples"))
import tokenize_dataset as example  # noqa: E402

EXAMPLE = ROOT / "examples" / "tokenize_dataset.py"


def texts() -> list[str | None]:
    """Every sample, several times over so that each of four workers gets batches, with
    an empty text, a missing one and special tokens spelt out."""
    found: list[str | None] = [*samples.texts().values()] * 3
    return found + ["", None, "before <|endoftext|> after <|fim_prefix|>"]


@pytest.fixture(scope="module")
def encoding():
    if not hasattr(vellum_core, "get_encoding"):
        pytest.skip("this vellum_core has no built-in encodings (get_encoding)")
    return vellum_core.get_encoding("cl100k_base")


@pytest.fixture(scope="module")
def peer():
    return tiktoken_encoding("cl100k_base")


def expected_ids(peer, rows: list[str | None]) -> list[list[int]]:
    return [peer.encode_ordinary(text or "") for text in rows]


# Run in a fresh interpreter, as a user's script runs it: after a long test session the
# interpreter's collector can meet datasets' pickling buffers in a cycle and crash in
# BytesIO's buffer release (CPython gh-111049), which has nothing to do with the example.
MAP_TWICE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import datasets, vellum_core, tokenize_dataset as example
dataset = datasets.load_from_disk(sys.argv[2])
tokenized = example.tokenize(dataset, vellum_core.get_encoding("cl100k_base"), num_proc=4, batch_size=5)
again = example.tokenize(dataset, vellum_core.get_encoding("cl100k_base"), num_proc=4, batch_size=5)
json.dump({"cache_files": [f["filename"] for f in tokenized.cache_files],
           "again": [f["filename"] for f in again.cache_files],
           "row": list(tokenized["row"]), "text": list(tokenized["text"]),
           "input_ids": list(tokenized["input_ids"]), "num_tokens": list(tokenized["num_tokens"])},
          open(sys.argv[3], "w"))
"""


def test_four_processes_give_tiktoken_ids_in_order(tmp_path, peer):
    rows = texts()
    # On disk, as a dataset of any size is, so that the map writes its shards there.
    datasets.Dataset.from_dict({"text": rows, "row": list(range(len(rows)))}).save_to_disk(tmp_path / "data")
    out = tmp_path / "mapped.json"
    subprocess.run([sys.executable, "-c", MAP_TWICE, str(ROOT / "examples"), str(tmp_path / "data"), str(out)],
                   check=True, timeout=600)
    mapped = json.loads(out.read_text())
    assert len(mapped["cache_files"]) == 4  # one shard from each process
    assert mapped["row"] == list(range(len(rows)))
    assert mapped["text"] == rows
    assert mapped["input_ids"] == expected_ids(peer, rows)
    assert mapped["num_tokens"] == [len(ids) for ids in expected_ids(peer, rows)]
    # The tokenizer hashes the same each time, so the same map again is read from the cache.
    assert mapped["again"] == mapped["cache_files"]


def test_a_missing_column_is_named(encoding):
    dataset = datasets.Dataset.from_dict({"body": ["a"]})
    with pytest.raises(ValueError, match="no column 'text'; its columns: body"):
        example.tokenize(dataset, encoding, num_proc=1)


def test_command_line_on_a_local_file(tmp_path, encoding, peer):
    rows = [text for text in texts() if text is not None]
    data = tmp_path / "train.jsonl"
    data.write_text("".join(json.dumps({"text": text, "row": row}) + "\n" for row, text in enumerate(rows)))
    env = {
        **os.environ,
        "HF_HOME": str(tmp_path / "hf"),  # its caches in the test's folder
        "HF_HUB_OFFLINE": "1",  # and nothing from the hub
        "HF_DATASETS_OFFLINE": "1",
    }
    out = tmp_path / "tokenized"
    result = subprocess.run(
        [sys.executable, EXAMPLE, data, "--encoding", "cl100k_base", "--num-proc", "4", "--batch-size", "4", "--out", out],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    total = sum(map(len, expected_ids(peer, rows)))
    assert f"{len(rows)} rows, {total} tokens (cl100k_base) saved to {out}" in result.stdout
    saved = datasets.load_from_disk(str(out))
    assert list(saved["row"]) == list(range(len(rows)))
    assert list(saved["input_ids"]) == expected_ids(peer, rows)
