"""Vellum C++ engine — production-grade BPE/WordPiece tokenizer with token compressor"""

import collections.abc
import typing

# numpy is needed only by encode_to_numpy's results; a checker without numpy sees Any there.
import numpy  # type: ignore[import-not-found, unused-ignore]
import numpy.typing  # type: ignore[import-not-found, unused-ignore]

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
    def encode(self, arg0: str, /, *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = ()) -> list[int]: ...
    def decode(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /, *, errors: str = 'strict') -> str: ...
    def count(self, arg0: str, /, *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = ()) -> int: ...
    def is_loaded(self) -> bool: ...
    @property
    def special_tokens(self) -> dict[str, int]:
        """The known special tokens: name -> id"""
    def encode_batch(self, texts: collections.abc.Sequence[str | bytes | bytearray], *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[list[int]]:
        """Encode each text, on up to num_threads native threads (default: every core this process may use)"""
    def count_batch(self, texts: collections.abc.Sequence[str | bytes | bytearray], *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[int]:
        """Count the tokens of each text, on up to num_threads native threads (default: every core this process may use)"""
    @property
    def n_vocab(self) -> int:
        """max_token_value + 1 (0 while nothing is loaded)"""
    @property
    def max_token_value(self) -> int:
        """The largest id of any token, special tokens included (-1 while nothing is loaded)"""
    @property
    def eot_token(self) -> int:
        """The id of <|endoftext|>; KeyError when there is none"""
    @property
    def special_tokens_set(self) -> set[str]:
        """The names of the special tokens"""
    def encode_ordinary(self, text: str) -> list[int]:
        """Encode without special tokens; a lone surrogate becomes U+FFFD, as tiktoken mends it"""
    def encode_ordinary_batch(self, text: collections.abc.Sequence[str | bytes | bytearray], *, num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[list[int]]:
        """encode_ordinary of each text, on the batch threads"""
    def encode_single_token(self, text_or_bytes: str | bytes) -> int:
        """The id of the token with these bytes, special tokens included; KeyError when there is none"""
    def decode_bytes(self, tokens: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> bytes:
        """The tokens' bytes joined; KeyError for an id without a token"""
    def decode_single_token_bytes(self, token: typing.SupportsInt | typing.SupportsIndex) -> bytes:
        """One token's bytes; KeyError for an id without a token"""
    def decode_tokens_bytes(self, tokens: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> list[bytes]:
        """Each token's bytes; KeyError for an id without a token"""
    def decode_with_offsets(self, tokens: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> tuple[str, list[int]]:
        """The text and each token's offset in it, in characters; a token that starts inside a character gets that character's offset"""
    def decode_batch(
        self, batch: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], *, errors: str = 'replace', num_threads: typing.SupportsInt | typing.SupportsIndex | None = None
    ) -> list[str]:
        """The text of each id list, on the batch threads"""
    def decode_bytes_batch(
        self, batch: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], *, num_threads: typing.SupportsInt | typing.SupportsIndex | None = None
    ) -> list[bytes]:
        """The bytes of each id list, on the batch threads"""
    def token_byte_values(self) -> list[bytes]:
        """The bytes of every ordinary token, special tokens left out, in byte order"""
    def decode_stream(self, *, skip_special_tokens: bool = False) -> DecodeStream:
        """A stream that decodes ids one at a time: its steps and flush give decode(ids, errors="replace"), without the special tokens if skip_special_tokens"""
    @property
    def name(self) -> str | None:
        """The encoding's name: a built-in encoding's, or what pattern="auto" took a rank file for; None otherwise"""
    def encode_to_numpy(self, text: str, *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = ()) -> numpy.typing.NDArray[numpy.uint32]:
        """Encode text into a numpy array of uint32 ids, without making a Python int per id"""
    def encode_batch_to_numpy(self, texts: collections.abc.Sequence[str | bytes | bytearray], *, allowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), disallowed_special: typing.Literal["all"] | collections.abc.Iterable[str] = (), num_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> tuple[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.int64]]:
        """Encode each text, on up to num_threads native threads, into (ids, offsets): every text's ids end to end in one uint32 array, and text i's ids at ids[offsets[i]:offsets[i + 1]] (offsets: int64, len(texts) + 1 of them)"""

class WordPieceTokenizer:
    def __init__(self, vocab_txt_path: str, *, lowercase: bool | None = None) -> None: ...
    def encode(self, arg0: str, /, *, add_special_tokens: bool = False) -> list[int]: ...
    def decode(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /, *, skip_special_tokens: bool = True) -> str: ...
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
    def token_to_id(self, token: str) -> int | None:
        """The id of a token, or None when there is none"""
    def id_to_token(self, id: typing.SupportsInt | typing.SupportsIndex) -> str | None:
        """The token of an id, or None when there is none"""
    @property
    def vocab_size(self) -> int:
        """The number of distinct tokens of the vocabulary"""
    @property
    def special_tokens(self) -> dict[str, int]:
        """The special tokens of the BERT pipeline: name -> id (none without it)"""
    def decode_stream(self, *, skip_special_tokens: bool = False) -> DecodeStream:
        """A stream that decodes ids one at a time: its steps and flush give decode(ids, skip_special_tokens=skip_special_tokens), invalid UTF-8 replaced"""

class DecodeStream:
    def step(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> str | None:
        """The text that this id completes, or None while a character is incomplete (or the id gives nothing)"""
    def flush(self) -> str:
        """The rest of the text, an incomplete character as U+FFFD"""

def get_encoding(encoding_name: str) -> BPETokenizer:
    """The built-in encoding of that name (list_encoding_names()); built once, then the same object"""

def encoding_name_for_model(model_name: str) -> str:
    """The name of the encoding a model uses; KeyError for a model that is not known"""

def encoding_for_model(model_name: str) -> BPETokenizer:
    """The encoding a model uses; KeyError for a model that is not known"""

def list_encoding_names() -> list[str]:
    """The names of the built-in encodings"""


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

def _rebuild_encoding(encoding_name: str, /) -> BPETokenizer:
    """Unpickles a built-in encoding: get_encoding(encoding_name)"""

def set_word_cache_limit(bytes: int) -> None:
    """Bound the memory of every word cache of the process together, in bytes (default 256 MiB); 0 keeps nothing beyond a small table per thread"""
def word_cache_limit() -> int:
    """The bound on the memory of the process's word caches, in bytes"""
def word_cache_bytes() -> int:
    """The memory the process's word caches hold now, in bytes"""
