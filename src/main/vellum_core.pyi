"""Vellum C++ engine — production-grade BPE/WordPiece tokenizer with token compressor"""

import collections.abc
import typing

class Compressor:
    def __init__(self) -> None: ...
    def compress(self, arg0: str, /) -> str:
        """Compress text to reduce token count (abbreviation + whitespace pass)"""
    def decompress(self, arg0: str, /) -> str:
        """Re-expand abbreviations for human readability"""

# encode_batch and count_batch take any sequence (list, tuple, pandas Series, ...), read
# in the order iterating it gives (by position, never by label); a generator, a set or a
# dict raises TypeError.

class BPETokenizer:
    def __init__(self) -> None: ...
    @staticmethod
    def from_hf_json(tokenizer_json_path: str, *, pattern: str | None = None) -> BPETokenizer:
        """Load from a HuggingFace tokenizer.json file"""
    @staticmethod
    def from_tiktoken_file(path: str, *, pattern: str | None = None, special_tokens: collections.abc.Mapping[str, typing.SupportsInt | typing.SupportsIndex] | None = None) -> BPETokenizer:
        """Load from a tiktoken .tiktoken file"""
    def encode(self, arg0: str, /, *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = ()) -> list[int]: ...
    def decode(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /) -> str: ...
    def count(self, arg0: str, /, *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = ()) -> int: ...
    def is_loaded(self) -> bool: ...
    @property
    def special_tokens(self) -> dict[str, int]:
        """The known special tokens: name -> id"""
    def encode_batch(self, texts: collections.abc.Sequence[str | bytes | bytearray], *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[list[int]]:
        """Encode each text, on up to num_threads native threads (default: every core this process may use)"""
    def count_batch(self, texts: collections.abc.Sequence[str | bytes | bytearray], *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[int]:
        """Count the tokens of each text, on up to num_threads native threads (default: every core this process may use)"""

class WordPieceTokenizer:
    def __init__(self, vocab_txt_path: str, *, lowercase: bool | None = None) -> None: ...
    def encode(self, arg0: str, /, *, add_special_tokens: bool = False) -> list[int]: ...
    def decode(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /) -> str: ...
    def count(self, arg0: str, /, *, add_special_tokens: bool = False) -> int: ...
    @staticmethod
    def from_hf_json(tokenizer_json_path: str) -> WordPieceTokenizer:
        """Load a WordPiece tokenizer from a HuggingFace tokenizer.json file"""
    def encode_batch(
        self, texts: collections.abc.Sequence[str | bytes | bytearray], *, add_special_tokens: bool = False, num_threads: typing.SupportsInt | typing.SupportsIndex | None = None
    ) -> list[list[int]]:
        """Encode each text, on up to num_threads native threads (default: every core this process may use)"""
    def count_batch(
        self, texts: collections.abc.Sequence[str | bytes | bytearray], *, add_special_tokens: bool = False, num_threads: typing.SupportsInt | typing.SupportsIndex | None = None
    ) -> list[int]:
        """Count the tokens of each text, on up to num_threads native threads (default: every core this process may use)"""
