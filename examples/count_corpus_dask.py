"""Counts and encodes a directory of text files on a Dask cluster.

    python examples/count_corpus_dask.py CORPUS_DIR cl100k_base.tiktoken --workers 4
    python examples/count_corpus_dask.py CORPUS_DIR tokenizer.json --scheduler tcp://host:8786
    python examples/count_corpus_dask.py CORPUS_DIR vocab.txt --encode-to ids/

A tokenizer cannot be pickled, so it is never sent to the workers. What travels is where
to load it from (`TokenizerSource`); a worker plugin loads it once in each worker process,
when the plugin is registered or when a worker joins later, and every task on that worker
uses the same read-only copy.

The files are read as dask.bag lines, cut into blocks of whole lines. Each line keeps its
newline and is encoded on its own, so what is counted is the sum over lines of the tokens
of each line. For WordPiece that is the count of the whole file; for BPE it can differ
slightly from encoding the whole file in one call, because runs of whitespace that cross
a line end are pre-tokens of their own when the file is whole.

Files that are not valid UTF-8 are decoded with errors="replace": each invalid byte
sequence becomes U+FFFD and is counted as that character. Only "\\n" ends a line, so
"\\r\\n" line ends reach the tokenizer unchanged.

On a real cluster the directory must be readable by the workers under the same path (a
shared file system), and the vocabulary file too.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import json
import pathlib

import dask.bag
from distributed import Client, LocalCluster, WorkerPlugin, get_worker

import vellum_core


Tokenizer = vellum_core.BPETokenizer | vellum_core.WordPieceTokenizer


@dataclasses.dataclass(frozen=True)
class TokenizerSource:
    """Where a tokenizer is loaded from: small, hashable and cheap to pickle."""

    path: str
    kind: str  # "tiktoken" (rank file), "hf-json" (tokenizer.json) or "wordpiece" (vocab.txt)
    pattern: str | None = None  # the BPE loaders' pattern= keyword, e.g. "auto"

    @property
    def plugin_name(self) -> str:
        return f"vellum-tokenizer:{self.kind}:{self.pattern}:{self.path}"

    def load(self) -> Tokenizer:
        if self.kind == "tiktoken":
            return vellum_core.BPETokenizer.from_tiktoken_file(self.path, pattern=self.pattern)
        if self.kind == "hf-json":
            return vellum_core.BPETokenizer.from_hf_json(self.path, pattern=self.pattern)
        if self.kind == "wordpiece":
            if self.pattern is not None:
                raise ValueError("pattern= applies to BPE vocabularies only")
            return vellum_core.WordPieceTokenizer(self.path)
        raise ValueError(f"unknown tokenizer kind {self.kind!r}")


def kind_of(path: str) -> str:
    """The kind of a vocabulary file, from its name."""
    if path.endswith(".tiktoken"):
        return "tiktoken"
    if path.endswith(".json"):
        return "hf-json"
    if path.endswith(".txt"):
        return "wordpiece"
    raise ValueError(f"cannot tell the kind of {path} from its name; pass --kind")


class TokenizerPlugin(WorkerPlugin):
    """Loads one tokenizer in each worker process and keeps it there."""

    def __init__(self, source: TokenizerSource):
        self.source = source
        self.name = source.plugin_name  # one plugin per source; registering again replaces it
        self.tokenizer: Tokenizer | None = None

    def setup(self, worker) -> None:
        self.tokenizer = self.source.load()


def register_tokenizer(client: Client, source: TokenizerSource) -> None:
    """Loads the tokenizer on every worker, now and on workers that join later. A bad path
    or vocabulary fails here, not in the middle of a computation."""
    client.register_plugin(TokenizerPlugin(source))


def worker_tokenizer(source: TokenizerSource) -> Tokenizer:
    """The tokenizer that this worker process loaded for `source`."""
    tokenizer = getattr(get_worker().plugins.get(source.plugin_name), "tokenizer", None)
    if tokenizer is None:
        raise RuntimeError(f"{source.path} is not registered on this worker; call register_tokenizer")
    return tokenizer


def corpus_files(directory: str) -> list[str]:
    """Every file under `directory`, in a fixed order."""
    return sorted(str(p) for p in pathlib.Path(directory).rglob("*") if p.is_file())


def read_lines(paths: list[str], blocksize: int) -> dask.bag.Bag:
    """(line, path) pairs, one partition per block of about `blocksize` bytes. Blocks end
    at a newline, so no line is cut or read twice."""
    return dask.bag.read_text(
        paths, blocksize=blocksize, encoding="utf-8", errors="replace", linedelimiter="\n", include_path=True
    )


@dataclasses.dataclass
class FileCount:
    lines: int = 0
    chars: int = 0
    tokens: int = 0

    def add(self, other: FileCount) -> None:
        self.lines += other.lines
        self.chars += other.chars
        self.tokens += other.tokens


def count_partition(pairs, source: TokenizerSource) -> dict[str, FileCount]:
    tokenizer = worker_tokenizer(source)
    counts: dict[str, FileCount] = {}
    for line, path in pairs:
        count = counts.setdefault(path, FileCount())
        count.lines += 1
        count.chars += len(line)
        count.tokens += tokenizer.count(line)
    return counts


def merge_counts(partials) -> dict[str, FileCount]:
    merged: dict[str, FileCount] = {}
    for counts in partials:
        for path, count in counts.items():
            merged.setdefault(path, FileCount()).add(count)
    return merged


def count_corpus(
    client: Client, paths: list[str], source: TokenizerSource, blocksize: int = 1 << 20
) -> dict[str, FileCount]:
    """Per-file counts of lines, characters and tokens, gathered back from the workers.
    Every path is in the result, empty files with zeros."""
    register_tokenizer(client, source)
    counts = read_lines(paths, blocksize).reduction(functools.partial(count_partition, source=source), merge_counts)
    # read_text names local files by their absolute path.
    found = client.compute(counts).result()
    return {path: found.get(str(pathlib.Path(path).absolute()), FileCount()) for path in paths}


def encode_partition(pairs, source: TokenizerSource) -> list[tuple[str, list[int]]]:
    tokenizer = worker_tokenizer(source)
    return [(path, tokenizer.encode(line)) for line, path in pairs]


def encode_corpus(client: Client, paths: list[str], source: TokenizerSource, blocksize: int = 1 << 20) -> dask.bag.Bag:
    """A lazy bag of (path, ids of one line), in the order of the files and their lines.
    Write it out where it is made (for example with .to_textfiles) rather than gathering
    a whole corpus of ids into the client."""
    register_tokenizer(client, source)
    return read_lines(paths, blocksize).map_partitions(encode_partition, source)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory")
    parser.add_argument("vocabulary", help="a .tiktoken rank file, a tokenizer.json or a vocab.txt")
    parser.add_argument("--kind", choices=["tiktoken", "hf-json", "wordpiece"], help="default: from the file name")
    parser.add_argument("--pattern", help='pre-tokenisation rules of a BPE vocabulary, e.g. "auto"')
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--blocksize", type=int, default=1 << 20, help="bytes per partition")
    parser.add_argument("--encode-to", help="also write the ids, one JSON list per line, into this directory")
    args = parser.parse_args()

    vocabulary = str(pathlib.Path(args.vocabulary).absolute())
    source = TokenizerSource(vocabulary, args.kind or kind_of(vocabulary), args.pattern)
    paths = corpus_files(args.directory)
    if not paths:
        parser.error(f"no files under {args.directory}")

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        counts = count_corpus(client, paths, source, args.blocksize)
        for path, count in counts.items():
            print(f"{count.tokens:>12} tokens {count.lines:>10} lines  {path}")
        total = FileCount()
        for count in counts.values():
            total.add(count)
        print(f"{total.tokens:>12} tokens {total.lines:>10} lines  in {len(paths)} files, {total.chars} characters")
        if args.encode_to:
            lines = encode_corpus(client, paths, source, args.blocksize).map(
                lambda pair: json.dumps({"path": pair[0], "ids": pair[1]})
            )
            lines.to_textfiles(f"{args.encode_to}/*.jsonl")  # on the client's cluster, as its default
            print(f"ids written to {args.encode_to}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
