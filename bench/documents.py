"""A corpus of distinct documents, for the rows that encode a large body of text once.

Each document is one file of the machine's text sources (bench/corpus.py): a licence or
copyright text, a Python source file of the standard library (tests included here), or
the translated messages of one gettext catalog in one language. Byte-identical documents
are dropped. The three kinds take turns, one document each, in sorted order within a
kind, until the corpus reaches the size asked for, so that any prefix mixes prose, code
and non-English text.
"""

from __future__ import annotations

import hashlib
import itertools

import corpus


def _english() -> list[str]:
    paths = sorted(corpus.LICENCE_DIR.glob("*")) + [corpus.STDLIB_DIR / "LICENSE.txt"]
    paths += sorted(corpus.PACKAGE_DOC_DIR.glob("*/copyright"))
    return [text for _, text in corpus._distinct_texts(paths)]


def _code() -> list[str]:
    paths = sorted(corpus.STDLIB_DIR.rglob("*.py"), key=lambda path: str(path.relative_to(corpus.STDLIB_DIR)))
    return [text for _, text in corpus._distinct_texts(paths)]


def _non_english() -> list[str]:
    documents = []
    for path in sorted(corpus.LOCALE_DIR.glob("*/LC_MESSAGES/*.mo")):
        if path.name.startswith("iso_"):
            continue
        messages = corpus._translations(path)
        if messages:
            documents.append("\n".join(messages) + "\n")
    return documents


def distinct_documents(total_bytes: int) -> list[str]:
    """Documents until their UTF-8 bytes reach `total_bytes`; ValueError when the
    machine's sources hold fewer."""
    seen: set[bytes] = set()
    documents: list[str] = []
    size = 0
    for group in itertools.zip_longest(_english(), _code(), _non_english()):
        for document in group:
            if document is None:
                continue
            data = document.encode("utf-8")
            digest = hashlib.sha256(data).digest()
            if digest in seen:
                continue
            seen.add(digest)
            documents.append(document)
            size += len(data)
            if size >= total_bytes:
                return documents
    raise ValueError(f"the machine's text sources hold {size} bytes of distinct documents, fewer than {total_bytes}")


def corpus_bytes(documents: list[str]) -> int:
    return sum(len(document.encode("utf-8")) for document in documents)


def digest(documents: list[str]) -> str:
    hasher = hashlib.sha256()
    for document in documents:
        hasher.update(document.encode("utf-8"))
        hasher.update(b"\0")
    return hasher.hexdigest()
