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


def test_four_processes_give_tiktoken_ids_in_order(tmp_path, encoding, peer):
    rows = texts()
    # On disk, as a dataset of any size is, so that the map writes its shards there.
    datasets.Dataset.from_dict({"text": rows, "row": list(range(len(rows)))}).save_to_disk(tmp_path / "data")
    dataset = datasets.load_from_disk(str(tmp_path / "data"))
    # Small batches, so that every worker encodes several.
    tokenized = example.tokenize(dataset, encoding, num_proc=4, batch_size=5)
    assert len(tokenized.cache_files) == 4  # one shard from each process
    assert list(tokenized["row"]) == list(range(len(rows)))
    assert list(tokenized["text"]) == rows
    assert list(tokenized["input_ids"]) == expected_ids(peer, rows)
    assert list(tokenized["num_tokens"]) == [len(ids) for ids in expected_ids(peer, rows)]
    # The tokenizer hashes the same each time, so the same map again is read from the cache.
    again = example.tokenize(dataset, vellum_core.get_encoding("cl100k_base"), num_proc=4, batch_size=5)
    assert again.cache_files == tokenized.cache_files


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
