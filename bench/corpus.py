"""The benchmark texts, built from files that ship with this machine.

Every corpus is real text written by people outside this project: English prose from the
licence texts of the operating system and of the Python installation, source code from
the Python standard library, and non-English text from the translated message catalogs
of the installed programs. File lists are sorted and sizes are fixed, so two runs on the
same machine image measure the same bytes; the SHA-256 of every corpus goes into the
results so that a changed machine shows.
"""

from __future__ import annotations

import dataclasses
import gettext
import hashlib
import os
import pathlib
import sysconfig

LICENCE_DIR = pathlib.Path("/usr/share/common-licenses")
PACKAGE_DOC_DIR = pathlib.Path("/usr/share/doc")
STDLIB_DIR = pathlib.Path(sysconfig.get_paths()["stdlib"])
LOCALE_DIR = pathlib.Path("/usr/share/locale")
# One language per script, so that the non-English corpus mixes Arabic, Greek,
# Devanagari, Japanese, Korean, Cyrillic, Thai and Chinese in equal shares.
LANGUAGES = ("ar", "el", "hi", "ja", "ko", "ru", "th", "zh_CN")


@dataclasses.dataclass
class Source:
    """The base text of one corpus and where it came from."""

    name: str
    text: str
    origin: str
    files: list[str]

    def sized(self, size: int) -> str:
        return fit_to_size(self.text, size)

    def describe(self) -> dict:
        data = self.text.encode("utf-8")
        return {
            "name": self.name,
            "origin": self.origin,
            "base_bytes": len(data),
            "base_sha256": hashlib.sha256(data).hexdigest(),
            "file_count": len(self.files),
            "files": self.files,
        }


def fit_to_size(text: str, size: int) -> str:
    """`text` repeated as often as needed and cut to at most `size` UTF-8 bytes.

    The cut backs off to a character boundary, so the result is valid UTF-8 and at most
    three bytes short of `size`.
    """
    data = text.encode("utf-8")
    if not data:
        raise ValueError("cannot size an empty corpus")
    copies = -(-size // len(data))
    return (data * copies)[:size].decode("utf-8", errors="ignore")


def _read_text(path: pathlib.Path) -> str | None:
    try:
        return path.read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None


def _distinct_texts(paths: list[pathlib.Path]) -> list[tuple[str, str]]:
    """(path, text) of every readable UTF-8 file, skipping byte-identical copies.

    Many packages ship the same licence text; one copy of each keeps the corpus from
    being mostly repetition.
    """
    seen: set[str] = set()
    result = []
    for path in paths:
        if not path.is_file():
            continue
        text = _read_text(path)
        if text is None or not text.strip():
            continue
        digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        result.append((str(path), text))
    return result


def _source_from_files(name: str, paths: list[pathlib.Path], origin: str) -> Source:
    """The distinct texts of `paths`, in order, joined by blank lines."""
    texts = _distinct_texts(paths)
    return Source(name=name, text="\n\n".join(text for _, text in texts), origin=origin, files=[path for path, _ in texts])


def english_prose() -> Source:
    paths = sorted(LICENCE_DIR.glob("*")) + [STDLIB_DIR / "LICENSE.txt"]
    paths += sorted(PACKAGE_DOC_DIR.glob("*/copyright"))
    return _source_from_files(
        "english",
        paths,
        f"the licence texts in {LICENCE_DIR}, the Python installation's "
        f"{STDLIB_DIR / 'LICENSE.txt'} and the {PACKAGE_DOC_DIR}/*/copyright files, "
        "in that order, sorted by path, byte-identical copies dropped",
    )


def _is_test_path(relative: pathlib.PurePath) -> bool:
    return any(part in ("test", "tests", "idle_test", "site-packages") for part in relative.parts)


def source_code() -> Source:
    paths = sorted(
        (path for path in STDLIB_DIR.rglob("*.py") if not _is_test_path(path.relative_to(STDLIB_DIR))),
        key=lambda path: str(path.relative_to(STDLIB_DIR)),
    )
    return _source_from_files(
        "code",
        paths,
        f"the .py files of the Python 3.12 standard library in {STDLIB_DIR}, "
        "sorted by relative path, without test packages and site-packages",
    )


def _translations(catalog_path: pathlib.Path) -> list[str]:
    """The translated messages of one compiled gettext catalog, in file order."""
    try:
        with open(catalog_path, "rb") as stream:
            # _catalog is the parsed msgid -> msgstr table; gettext offers no public way to list it.
            catalog = gettext.GNUTranslations(stream)._catalog  # type: ignore[attr-defined]
    except (OSError, UnicodeDecodeError, ValueError, LookupError):
        return []
    return [
        message
        for key, message in catalog.items()
        if key != "" and any(ord(char) > 0x7F for char in message)
    ]


def non_english(share_bytes: int) -> Source:
    """Translated messages, `share_bytes` of each language, languages in sorted order.

    Catalogs named iso_* are skipped: they are lists of country and language names,
    not sentences.
    """
    parts = []
    files = []
    for language in LANGUAGES:
        catalog_dir = LOCALE_DIR / language / "LC_MESSAGES"
        messages = []
        for catalog_path in sorted(catalog_dir.glob("*.mo")):
            if catalog_path.name.startswith("iso_"):
                continue
            found = _translations(catalog_path)
            if found:
                messages.extend(found)
                files.append(str(catalog_path))
        if messages:
            parts.append(fit_to_size("\n".join(messages) + "\n", share_bytes))
    return Source(
        name="non-english",
        text="".join(parts),
        origin=(
            "the translated messages (msgstr) of the compiled gettext catalogs "
            f"in {LOCALE_DIR}/LANG/LC_MESSAGES/*.mo for LANG in {', '.join(LANGUAGES)} "
            f"(catalogs sorted by name, iso_* name lists skipped), {share_bytes} bytes per language"
        ),
        files=files,
    )


def one_word(text: str) -> str:
    """One long word made of the text: lower-cased, with everything but ASCII letters and
    digits removed.

    An uncased WordPiece vocabulary has a "##" piece for each of these characters, so the
    whole word can be cut and the measurement covers all of it; a single character
    without a piece would turn the word into the unknown id at that point.
    """
    return "".join(char for char in text.lower() if char.isascii() and char.isalnum())


def all_sources(throughput_bytes: int) -> dict[str, Source]:
    return {
        "english": english_prose(),
        "code": source_code(),
        "non-english": non_english(max(1, throughput_bytes // len(LANGUAGES))),
    }


def missing_inputs() -> list[str]:
    """Corpus directories this machine lacks, for a clear message instead of a crash."""
    needed = [LICENCE_DIR, PACKAGE_DOC_DIR, LOCALE_DIR, STDLIB_DIR]
    return [str(path) for path in needed if not os.path.isdir(path)]
