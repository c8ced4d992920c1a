"""Vellum C++ engine — production-grade BPE/WordPiece tokenizer with token compressor"""

import collections.abc
import typing

class Compressor:
    def __init__(self) -> None: ...
    def compress(self, arg0: str, /) -> str:
        """Compress text to reduce token count (abbreviation + whitespace pass)"""
    def decompress(self, arg0: str, /) -> str:
        """Re-expand abbreviations for human readability"""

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

class Encoding:
    @property
    def ids(self) -> list[int]:
        """The token ids"""
    @property
    def tokens(self) -> list[str]:
        """The tokens, as the vocabulary spells them"""
    @property
    def offsets(self) -> list[tuple[int, int]]:
        """Each token's (start, end) in its input: characters for a str, bytes otherwise"""
    @property
    def type_ids(self) -> list[int]:
        """The type id of each token"""
    @property
    def attention_mask(self) -> list[int]:
        """1 for each token, 0 for padding"""
    @property
    def special_tokens_mask(self) -> list[int]:
        """1 for each token the post-processor or padding added"""
    @property
    def word_ids(self) -> list[int | None]:
        """The index of the word each token came from, None for added ones"""
    @property
    def sequence_ids(self) -> list[int | None]:
        """0 or 1 for the input each token came from, None for added ones"""
    @property
    def overflowing(self) -> list[Encoding]:
        """What truncation cut off, as encodings of the same length"""
    def __len__(self) -> int: ...

class Tokenizer:
    @staticmethod
    def from_file(path: str) -> Tokenizer:
        """Load a tokenizer.json file, or a SentencePiece .model file (told apart by its content)"""
    @staticmethod
    def from_str(json: str) -> Tokenizer:
        """Build a tokenizer from the text of a tokenizer.json"""
    def encode(self, sequence: str | bytes | bytearray, pair: str | bytes | bytearray | None = None, *, add_special_tokens: bool = True) -> Encoding:
        """Encode a text, or a pair of texts, into an Encoding"""
    def encode_batch(self, inputs: collections.abc.Sequence[str | bytes | bytearray | tuple[str | bytes | bytearray, str | bytes | bytearray]], *, add_special_tokens: bool = True, num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[Encoding]:
        """Encode each input (a text or a pair of texts), on up to num_threads native threads (default: every core this process may use)"""
    def count(self, sequence: str | bytes | bytearray, *, add_special_tokens: bool = True) -> int:
        """The number of tokens encode would give, without building the Encoding"""
    def decode(self, ids: collections.abc.Iterable[int], *, skip_special_tokens: bool = True) -> str:
        """Decode token ids into a text"""
    def decode_batch(self, sequences: collections.abc.Iterable[collections.abc.Iterable[int]], *, skip_special_tokens: bool = True) -> list[str]:
        """Decode each list of token ids into a text"""
    def token_to_id(self, token: str) -> int | None:
        """The id of a token, or None"""
    def id_to_token(self, id: typing.SupportsInt | typing.SupportsIndex) -> str | None:
        """The token of an id, or None"""
    def get_vocab(self, with_added_tokens: bool = True) -> dict[str, int]:
        """The vocabulary, token to id"""
    def get_vocab_size(self, with_added_tokens: bool = True) -> int:
        """The size of the vocabulary"""
    def enable_truncation(self, max_length: typing.SupportsInt | typing.SupportsIndex, *, stride: typing.SupportsInt | typing.SupportsIndex = 0, strategy: str = 'longest_first', direction: str = 'right') -> None:
        """Truncate every encoding to max_length tokens"""
    def no_truncation(self) -> None:
        """Stop truncating"""
    def enable_padding(self, direction: str = 'right', pad_id: typing.SupportsInt | typing.SupportsIndex = 0, pad_type_id: typing.SupportsInt | typing.SupportsIndex = 0, pad_token: str = '[PAD]', length: typing.SupportsInt | typing.SupportsIndex | None = None, pad_to_multiple_of: typing.SupportsInt | typing.SupportsIndex | None = None) -> None:
        """Pad every encoding to length tokens, or a batch to its longest"""
    def no_padding(self) -> None:
        """Stop padding"""
    @property
    def truncation(self) -> dict[str, int | str | None] | None:
        """The truncation settings, or None"""
    @property
    def padding(self) -> dict[str, int | str | None] | None:
        """The padding settings, or None"""
