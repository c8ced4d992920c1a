"""Which tokenizer a command runs, and one face over the kinds of tokenizer it may be.

--encoding NAME and --model MODEL take the built-in encodings (no file is read, nothing
is downloaded); --tokenizer FILE loads a file, telling a tokenizer.json or a
SentencePiece .model from a tiktoken rank file by its content. With none of them the
encoding is DEFAULT_ENCODING, that of current OpenAI models.

Every command counts and encodes without special tokens: text that spells a special
token is ordinary text, as tiktoken's encode_ordinary treats it."""

from __future__ import annotations

from typing import Any, Sequence

import vellum_core

DEFAULT_ENCODING = "o200k_base"


class ChoiceError(Exception):
    """The tokenizer asked for cannot be had; the message says why."""


class Engine:
    """A loaded tokenizer, counted, encoded and decoded the same way whatever its class:
    BPETokenizer, WordPieceTokenizer or the pipeline's Tokenizer."""

    def __init__(self, tokenizer: Any) -> None:
        self.tokenizer = tokenizer
        bpe = isinstance(tokenizer, vellum_core.BPETokenizer)
        # BPE: no special tokens is allowed_special=(), the default. The other classes
        # add their special tokens unless told not to.
        self._options: dict[str, Any] = {} if bpe else {"add_special_tokens": False}
        # The pipeline normalises text, so it takes str: bytes that are not UTF-8 reach
        # it as U+FFFD. The others encode bytes as they are.
        self._takes_bytes = bpe or isinstance(tokenizer, vellum_core.WordPieceTokenizer)
        self._decode_options: dict[str, Any] = {} if self._takes_bytes else {"skip_special_tokens": False}
        # A tokenizer.json may ask for truncation or padding; a count is of the whole text.
        for switch_off in ("no_truncation", "no_padding"):
            if hasattr(tokenizer, switch_off):
                getattr(tokenizer, switch_off)()

    def _texts(self, texts: Sequence[bytes]) -> Sequence[bytes | str]:
        return texts if self._takes_bytes else [text.decode("utf-8", "replace") for text in texts]

    def count_batch(self, texts: Sequence[bytes], num_threads: int | None) -> list[int]:
        inputs = self._texts(texts)
        if hasattr(self.tokenizer, "count_batch"):
            return list(self.tokenizer.count_batch(inputs, num_threads=num_threads, **self._options))
        return [len(encoding) for encoding in self.tokenizer.encode_batch(inputs, num_threads=num_threads, **self._options)]

    def count(self, text: bytes) -> int:
        return int(self.tokenizer.count(self._texts([text])[0], **self._options))

    def encode(self, text: bytes) -> list[int]:
        result = self.tokenizer.encode(self._texts([text])[0], **self._options)
        return list(getattr(result, "ids", result))  # the pipeline's encode gives an Encoding

    def decode(self, ids: list[int]) -> bytes:
        """The bytes of the ids, whole: a text cut inside a character, or bytes that were
        never UTF-8, come back as they were encoded."""
        decode_bytes = getattr(self.tokenizer, "decode_bytes", None)
        if decode_bytes is not None:
            return bytes(decode_bytes(ids))
        try:
            return self.tokenizer.decode(ids, **self._decode_options).encode("utf-8")
        except UnicodeDecodeError as error:
            # The strict decoding of the result failed; the error holds the bytes themselves.
            return bytes(error.object)


def choose(encoding: str | None, model: str | None, tokenizer_file: str | None) -> Engine:
    """The tokenizer of the command-line options (at most one of them is set)."""
    if tokenizer_file is not None:
        return Engine(load_file(tokenizer_file))
    if model is not None:
        try:
            return Engine(vellum_core.encoding_for_model(model))
        except KeyError:
            raise ChoiceError(f"no encoding is known for model {model!r}; pass --encoding NAME") from None
    name = encoding or DEFAULT_ENCODING
    try:
        return Engine(vellum_core.get_encoding(name))
    except (KeyError, ValueError):
        known = ", ".join(vellum_core.list_encoding_names())
        raise ChoiceError(f"unknown encoding {name!r} (known: {known})") from None


def file_kinds() -> str:
    """What --tokenizer accepts."""
    return "a tiktoken rank file, a tokenizer.json or a SentencePiece .model"


def load_file(path: str) -> Any:
    """A tokenizer.json, a SentencePiece .model or a tiktoken rank file, told apart by
    their first bytes: JSON opens with "{", a .model with a protobuf field tag, a rank
    file with base64. vellum_core.Tokenizer, the full pipeline, loads what the BPE
    loaders cannot reproduce."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(64)
    except OSError as error:
        raise ChoiceError(f"{path}: {error.strerror or error}") from None
    try:
        if head.lstrip().startswith(b"{"):
            # The BPE loader where it reproduces the file exactly (byte-level BPE, the
            # fastest path); the pipeline for everything else it refuses.
            try:
                return vellum_core.BPETokenizer.from_hf_json(path, pattern="auto")
            except ValueError:
                return vellum_core.Tokenizer.from_file(path)
        if head[:1] == b"\n":  # field 1 (the pieces), length-delimited: no rank file opens so
            return vellum_core.Tokenizer.from_file(path)
        return vellum_core.BPETokenizer.from_tiktoken_file(path, pattern="auto")
    except (RuntimeError, ValueError, IndexError, TypeError) as error:
        raise ChoiceError(f"{path}: cannot load a tokenizer: {error}") from None
