"""The command line: its options, its output and its exit status.

Exit status, as grep and ripgrep give it: 0 when everything was read, 1 when a path
could not be read or counted (the run goes on with the others), 2 for a usage error or a
tokenizer that cannot be loaded. Text and ids go to stdout, messages to stderr, each
prefixed "vellum: "."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Sequence

from . import counting, files, loading
from .progress import Progress

DESCRIPTION = "Count, encode and decode tokens with vellum_core."

EPILOG = (
    f"Without --encoding, --model or --tokenizer the encoding is {loading.DEFAULT_ENCODING}. "
    "Special tokens are ordinary text everywhere."
)


def tokenizer_options() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    group = parent.add_argument_group("tokenizer (one of)").add_mutually_exclusive_group()
    group.add_argument("-e", "--encoding", metavar="NAME", help=f"a built-in encoding (default: {loading.DEFAULT_ENCODING})")
    group.add_argument("-m", "--model", metavar="MODEL", help="the encoding of a model name, e.g. gpt-4o")
    group.add_argument("-t", "--tokenizer", metavar="FILE", help=loading.file_kinds())
    return parent


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="vellum", description=DESCRIPTION, epilog=EPILOG)
    top.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    shared = tokenizer_options()

    def command(name: str, summary: str, description: str, notes: str = "") -> argparse.ArgumentParser:
        return commands.add_parser(name, parents=[shared], help=summary, description=description, epilog=notes + EPILOG)

    count = command(
        "count",
        "count the tokens of files, folders or standard input",
        "Print COUNT<TAB>PATH for each file, then TOTAL<TAB>n. A folder is searched recursively; "
        'with no PATH, or with "-", standard input is read.',
        "Inside folders, names beginning with '.' and symbolic links are left out unless --hidden or "
        "--follow is given; only regular files are read there. ",
    )
    count.add_argument("paths", nargs="*", metavar="PATH", help='a file, a folder, or "-" for standard input')
    count.add_argument("--json", action="store_true", help='print {"files": {PATH: COUNT, ...}, "total": n}')
    count.add_argument(
        "--non-utf8",
        choices=("bytes", "skip"),
        default="bytes",
        help="a file that is not UTF-8: count its bytes (default), or leave it out with a warning",
    )
    count.add_argument("--hidden", action="store_true", help="search names beginning with '.' inside folders")
    count.add_argument("-L", "--follow", action="store_true", help="follow symbolic links inside folders")
    count.add_argument("--threads", type=positive, metavar="N", help="native threads (default: every core)")
    count.add_argument("--no-progress", action="store_true", help="never show a progress bar")

    encode = command(
        "encode",
        "print the ids of a text, a file or standard input",
        "Print the token ids of TEXT, of a file, or of standard input, as one line of space-separated ids.",
    )
    source = encode.add_mutually_exclusive_group()
    source.add_argument("text", nargs="?", metavar="TEXT", help="the text (default: standard input)")
    source.add_argument("-f", "--file", metavar="PATH", help='read the text from a file ("-": standard input)')
    encode.add_argument("--json", action="store_true", help="print the ids as a JSON list")

    decode = command(
        "decode",
        "print the text of token ids",
        "Write the bytes of the token ids to stdout, exactly, with no newline added. The ids are "
        "arguments, or read from standard input: separated by spaces, commas or newlines, or a JSON list.",
    )
    decode.add_argument("ids", nargs="*", metavar="ID", help="token ids (default: read from standard input)")
    return top


def version() -> str:
    from importlib import metadata

    try:
        return metadata.version("vellum_core")
    except metadata.PackageNotFoundError:
        return "(version unknown)"


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return run(args)
    except loading.ChoiceError as error:
        message(f"error: {error}")
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (| head): stop quietly, and let no flush at exit
        # raise again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


def run(args: argparse.Namespace) -> int:
    engine = loading.choose(args.encoding, args.model, args.tokenizer)
    if args.command == "count":
        return count(engine, args)
    if args.command == "encode":
        return encode(engine, args)
    return decode(engine, args)


def count(engine: loading.Engine, args: argparse.Namespace) -> int:
    found = list(files.find(args.paths or [files.STDIN], hidden=args.hidden, follow=args.follow))
    total_bytes = sum(item.size for item in found if isinstance(item, files.Source))
    progress = Progress(total_bytes, enabled=not args.no_progress)
    out = sys.stdout.buffer
    failed = False
    per_file: dict[str, int] = {}
    total = 0
    try:
        for results in counting.count_all(engine, found, non_utf8=args.non_utf8, num_threads=args.threads):
            done = 0
            for result in results:
                if isinstance(result, files.Notice):
                    failed |= result.error
                    progress.message(f"vellum: {result.message}")
                    continue
                total += result.tokens
                done += result.size
                if args.json:
                    per_file[result.source.label] = result.tokens
                else:
                    out.write(b"%d\t%s\n" % (result.tokens, shown(result.source.label)))
            out.flush()
            progress.update(done)
    finally:
        progress.close()
    if args.json:
        out.write(json.dumps({"files": per_file, "total": total}).encode() + b"\n")
    else:
        out.write(b"TOTAL\t%d\n" % total)
    out.flush()
    return 1 if failed else 0


CONTROL = re.compile(rb"[\x00-\x1f\x7f]")


def shown(label: str) -> bytes:
    """A path as one field of one line: its own bytes, with control characters (a tab or
    newline in a file name) written as \\xHH. --json gives every name exactly."""
    return CONTROL.sub(lambda match: b"\\x%02x" % match.group()[0], os.fsencode(label))


def encode(engine: loading.Engine, args: argparse.Namespace) -> int:
    if args.text is not None:
        text = os.fsencode(args.text)  # the argument's own bytes, even when they are not UTF-8
    else:
        label = args.file or files.STDIN
        try:
            text = files.read(files.Source(label, None if label == files.STDIN else label, 0))
        except OSError as error:
            message(f"{label}: {files.describe(error)}")
            return 1
    ids = engine.encode(text)
    line = json.dumps(ids) if args.json else " ".join(map(str, ids))
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    return 0


def decode(engine: loading.Engine, args: argparse.Namespace) -> int:
    words = args.ids or re.split(r"[\s,\[\]]+", sys.stdin.buffer.read().decode("utf-8", "replace"))
    ids = []
    for word in words:
        if not word:
            continue
        try:
            ids.append(int(word))
        except ValueError:
            message(f"error: not a token id: {word!r}")
            return 2
    try:
        data = engine.decode(ids)
    except (KeyError, ValueError, OverflowError, TypeError) as error:
        message(f"error: cannot decode: {error}")
        return 1
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
    return 0


def message(text: str) -> None:
    print(f"vellum: {text}", file=sys.stderr, flush=True)
