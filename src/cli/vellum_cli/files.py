"""The files that a count reads, found from the paths on the command line.

A path is a file, a folder or "-" (standard input). A path named on the command line is
read whatever it is, so pipes such as <(cmd) and /dev/stdin work, and a symbolic link
named there is followed. Inside a folder, as grep -r and ripgrep do:
- entries are taken in the sorted order of their names, depth first;
- names that begin with "." are left out unless `hidden` is set;
- symbolic links are left out unless `follow` is set; then each folder is searched once
  only, by its device and inode, so that a link back up the tree ends instead of looping;
- only regular files are read: a FIFO, socket or device found there is passed over,
  since opening a FIFO that no one writes to would wait for ever.

Everything comes back in order as Source (a file to read) or Notice (a line for stderr;
an error one makes the run fail)."""

from __future__ import annotations

import dataclasses
import os
import stat
import sys
from typing import Iterator

STDIN = "-"


@dataclasses.dataclass(frozen=True)
class Source:
    label: str  # as shown: the path as given, joined with the names found under it
    path: str | None  # None: standard input
    size: int  # bytes, as far as known before reading (0 for standard input and pipes)


@dataclasses.dataclass(frozen=True)
class Notice:
    message: str
    error: bool


def find(paths: list[str], *, hidden: bool, follow: bool) -> Iterator[Source | Notice]:
    searched: set[tuple[int, int]] = set()
    for path in paths:
        if path == STDIN:
            yield Source(STDIN, None, 0)
            continue
        try:
            info = os.stat(path)
        except OSError as error:
            yield Notice(f"{path}: {describe(error)}", error=True)
            continue
        if stat.S_ISDIR(info.st_mode):
            yield from _search(path, info, hidden=hidden, follow=follow, searched=searched)
        else:
            yield Source(path, path, info.st_size if stat.S_ISREG(info.st_mode) else 0)


def _search(
    top: str, info: os.stat_result, *, hidden: bool, follow: bool, searched: set[tuple[int, int]]
) -> Iterator[Source | Notice]:
    """Depth first, without recursion, so that no depth of folders overflows the stack."""
    searched.add((info.st_dev, info.st_ino))
    pending: list[Iterator[os.DirEntry]] = []
    listed = _list(top)
    if isinstance(listed, Notice):
        yield listed
        return
    pending.append(iter(listed))
    while pending:
        entry = next(pending[-1], None)
        if entry is None:
            pending.pop()
            continue
        if not hidden and entry.name.startswith("."):
            continue
        try:
            if entry.is_symlink():
                if not follow:
                    continue
                target = os.stat(entry.path)
            elif entry.is_dir(follow_symlinks=False) or entry.is_file(follow_symlinks=False):
                target = entry.stat(follow_symlinks=False)
            else:
                continue
        except OSError as error:
            yield Notice(f"{entry.path}: {describe(error)}", error=True)
            continue
        if stat.S_ISREG(target.st_mode):
            yield Source(entry.path, entry.path, target.st_size)
        elif stat.S_ISDIR(target.st_mode):
            key = (target.st_dev, target.st_ino)
            if key in searched:
                yield Notice(f"{entry.path}: a folder already searched (a link back up the tree?), left out", error=False)
                continue
            searched.add(key)
            listed = _list(entry.path)
            if isinstance(listed, Notice):
                yield listed
            else:
                pending.append(iter(listed))


def _list(folder: str) -> list[os.DirEntry] | Notice:
    try:
        with os.scandir(folder) as entries:
            return sorted(entries, key=lambda entry: entry.name)
    except OSError as error:
        return Notice(f"{folder}: {describe(error)}", error=True)


def read(source: Source) -> bytes:
    """The whole content of a source; OSError when it cannot be read."""
    if source.path is None:
        if sys.stdin is None:
            raise OSError("standard input is closed")
        return sys.stdin.buffer.read()
    with open(source.path, "rb") as stream:
        return stream.read()


def describe(error: OSError) -> str:
    return error.strerror or str(error)
