"""Tokenizes a Hugging Face `datasets` dataset in worker processes.

    python examples/tokenize_dataset.py train.jsonl --out tokenized/
    python examples/tokenize_dataset.py data/*.txt --encoding cl100k_base --num-proc 8 --out tokenized/
    python examples/tokenize_dataset.py saved_dataset/ --column body --out tokenized/

`Dataset.map(batched=True, num_proc=N)` sends its function's `fn_kwargs` to each worker
process by pickling them. A tokenizer from `vellum_core.get_encoding` (or
`encoding_for_model`) pickles as its encoding's name, and each worker rebuilds it from
the vocabularies built into the module: nothing is read from disk or downloaded, and the
worker's ids are the parent's. The name is also what `datasets` hashes for its cache
fingerprint, so running the same map again is served from the cache.

Each worker encodes its batches on a share of the cores (`encode_batch`'s native
threads), so N processes together use each core once. Texts are encoded as tiktoken's
encode_ordinary encodes them: a special token spelt out in the text is ordinary text.

The input is a folder written by `save_to_disk`, or data files loaded by the builder of
their extension (.txt: one row per line, .json/.jsonl, .csv, .parquet). The output is
the dataset with two more columns, `input_ids` and `num_tokens`, saved with
`save_to_disk`."""

from __future__ import annotations

import argparse
import os
import pathlib

import datasets

import vellum_core

BUILDERS = {".txt": "text", ".json": "json", ".jsonl": "json", ".csv": "csv", ".parquet": "parquet"}


def tokenize_batch(batch: dict[str, list], tokenizer: vellum_core.BPETokenizer, column: str, num_threads: int) -> dict:
    # A missing text (null in the data file) has no tokens.
    texts = ["" if text is None else text for text in batch[column]]
    ids = tokenizer.encode_batch(texts, num_threads=num_threads)
    return {"input_ids": ids, "num_tokens": [len(row) for row in ids]}


def tokenize(
    dataset: datasets.Dataset,
    tokenizer: vellum_core.BPETokenizer,
    *,
    column: str = "text",
    num_proc: int = 4,
    batch_size: int = 1000,
) -> datasets.Dataset:
    """The dataset with `input_ids` and `num_tokens` for the texts of `column`, in the
    order of its rows."""
    if column not in dataset.column_names:
        raise ValueError(f"the dataset has no column {column!r}; its columns: {', '.join(dataset.column_names)}")
    cores = len(os.sched_getaffinity(0))
    return dataset.map(
        tokenize_batch,
        batched=True,
        batch_size=batch_size,
        num_proc=num_proc,
        fn_kwargs={"tokenizer": tokenizer, "column": column, "num_threads": max(1, cores // max(1, num_proc))},
        desc="Tokenizing",
    )


def load(inputs: list[str]) -> datasets.Dataset:
    """A saved dataset folder, or data files of one kind."""
    if len(inputs) == 1 and pathlib.Path(inputs[0]).is_dir():
        loaded = datasets.load_from_disk(inputs[0])
        if isinstance(loaded, datasets.DatasetDict):
            raise SystemExit(f"{inputs[0]} holds the splits {list(loaded)}; pass the folder of one of them")
        return loaded
    kinds = {BUILDERS.get(pathlib.Path(name).suffix) for name in inputs}
    if None in kinds or len(kinds) != 1:
        raise SystemExit(f"pass data files of one kind ({', '.join(sorted(BUILDERS))}) or one saved dataset folder")
    return datasets.load_dataset(kinds.pop(), data_files=inputs, split="train")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="data files, or a folder from save_to_disk")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--encoding", default="o200k_base", help="a built-in encoding (default: o200k_base)")
    choice.add_argument("--model", help="the encoding of a model name, e.g. gpt-4o")
    parser.add_argument("--column", default="text", help="the column of texts (default: text)")
    parser.add_argument("--num-proc", type=int, default=4, help="worker processes (default: 4)")
    parser.add_argument("--batch-size", type=int, default=1000, help="rows per batch (default: 1000)")
    parser.add_argument("--out", required=True, help="folder to save the tokenized dataset in")
    args = parser.parse_args()

    tokenizer = vellum_core.encoding_for_model(args.model) if args.model else vellum_core.get_encoding(args.encoding)
    dataset = load(args.inputs)
    tokenized = tokenize(dataset, tokenizer, column=args.column, num_proc=args.num_proc, batch_size=args.batch_size)
    tokenized.save_to_disk(args.out)
    total = sum(tokenized["num_tokens"])
    print(f"{len(tokenized)} rows, {total} tokens ({tokenizer.name}) saved to {args.out}")


if __name__ == "__main__":
    main()
