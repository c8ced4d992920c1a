"""Eight Python threads sharing one tokenizer or compressor get exactly the results of
serial calls: no call leaves state behind that another call could see."""

import random
import sys
import threading

import pytest

from conftest import byte_vocab, vocab_path, write_hf_json, write_tiktoken
from vellum_core import BPETokenizer, Compressor, WordPieceTokenizer

THREADS = 8
ROUNDS = 6

TEXTS = [
    "",
    "Hello world, it's a test of the tokenizer.",
    "snake_case_names and __dunder__ and 'quoted' they're I'M",
    "caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \U0001f600 \u0120the",
    "   leading and trailing   \t\n\r\n",
    "for your information the library, as soon as possible, in addition to the reference",
    "unaffable hello, ##aff [UNK] [CLS] the quick brown fox",
    "x" * 5000 + " " * 3000 + "0123456789" * 300,
    " ".join(f"word{i} {i * 7919 % 1000}" for i in range(2000)),
]


@pytest.fixture(autouse=True)
def frequent_thread_switches():
    # Switch threads as often as the interpreter allows, so that calls interleave.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_in_threads(calls: list, rounds: int = ROUNDS) -> None:
    """Runs every call in each of eight threads, in a different order per thread, and
    checks each result against the same call made serially beforehand."""
    expected = [call() for call in calls]
    start = threading.Barrier(THREADS)
    mismatches: list[str] = []
    errors: list[BaseException] = []

    def worker(seed: int) -> None:
        order = list(range(len(calls))) * rounds
        random.Random(seed).shuffle(order)
        try:
            start.wait()
            for index in order:
                result = calls[index]()
                if result != expected[index]:
                    mismatches.append(f"thread {seed}, call {index}: {result!r:.200} != {expected[index]!r:.200}")
        except BaseException as error:  # reported below, in the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert not mismatches, mismatches[:5]


def tokenizer_calls(tokenizer, ids_for_decode: list[list[int]]) -> list:
    calls = []
    for text in TEXTS:
        calls.append(lambda text=text: tokenizer.encode(text))
        calls.append(lambda text=text: tokenizer.count(text))
        calls.append(lambda text=text: tokenizer.encode(text.encode()))
    for ids in ids_for_decode:
        calls.append(lambda ids=ids: tokenizer.decode(ids))
    return calls


def decodable_ids(tokenizer) -> list[list[int]]:
    """Ids of the texts, and ids that skip around, none cutting a character in two."""
    ids = [tokenizer.encode(text) for text in TEXTS]
    return ids + [[-1, 2**31 - 1, 0, 99999999], list(range(0, 50))]


def small_tokenizers(tmp_path):
    return {
        "tiktoken-fixture": BPETokenizer.from_tiktoken_file(
            write_tiktoken(tmp_path / "v.tiktoken", {**byte_vocab(), b"he": 256, b"ll": 257, b"hello": 258})
        ),
        "json-fixture": BPETokenizer.from_hf_json(
            write_hf_json(tmp_path / "v.json", {"a": 0, "b": 1, "ab": 2, "h": 3, "e": 4, "he": 5}, ["a b", "h e"])
        ),
        "not-loaded": BPETokenizer(),
    }


REAL_BPE = [
    ("cl100k_base.tiktoken", BPETokenizer.from_tiktoken_file),
    ("o200k_base.tiktoken", BPETokenizer.from_tiktoken_file),
    ("gpt2-tokenizer.json", BPETokenizer.from_hf_json),
]


@pytest.mark.parametrize("name, load", REAL_BPE, ids=[name for name, _ in REAL_BPE])
def test_real_bpe_tokenizer_shared_by_eight_threads(name, load):
    tokenizer = load(vocab_path(name))
    run_in_threads(tokenizer_calls(tokenizer, decodable_ids(tokenizer)))


@pytest.mark.parametrize("kind", ["tiktoken-fixture", "json-fixture", "not-loaded"])
def test_small_bpe_tokenizer_shared_by_eight_threads(kind, tmp_path):
    tokenizer = small_tokenizers(tmp_path)[kind]
    # Decoding the small vocabularies can cut characters in two; only whole texts here.
    ids = [tokenizer.encode(text) for text in TEXTS if text.isascii()]
    run_in_threads(tokenizer_calls(tokenizer, ids))


@pytest.mark.parametrize("num_threads", [1, 2])
def test_batches_from_eight_threads_at_once(num_threads):
    tok = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"))
    wordpiece = WordPieceTokenizer(vocab_path("wordpiece-vocab.txt"))
    mixed = [text if i % 2 else text.encode() for i, text in enumerate(TEXTS)]
    run_in_threads(
        [
            lambda: tok.encode_batch(mixed, num_threads=num_threads),
            lambda: tok.count_batch(TEXTS, num_threads=num_threads),
            lambda: wordpiece.encode_batch(mixed, num_threads=num_threads),
        ],
        rounds=2,
    )


def test_wordpiece_tokenizer_shared_by_eight_threads():
    tokenizer = WordPieceTokenizer(vocab_path("wordpiece-vocab.txt"))
    run_in_threads(tokenizer_calls(tokenizer, decodable_ids(tokenizer)))


def test_small_wordpiece_tokenizer_shared_by_eight_threads(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("the\nun\n##aff\n##able\n##a\nhello\n\n,\nx\n##x\n")
    tokenizer = WordPieceTokenizer(str(path))
    run_in_threads(tokenizer_calls(tokenizer, decodable_ids(tokenizer)))


def test_compressor_shared_by_eight_threads():
    compressor = Compressor()
    calls = []
    for text in TEXTS:
        calls.append(lambda text=text: compressor.compress(text))
        calls.append(lambda text=text: compressor.decompress(text))
        calls.append(lambda text=text: compressor.decompress(compressor.compress(text)))
    run_in_threads(calls)


@pytest.mark.parametrize(
    "loader, name",
    [
        (BPETokenizer.from_tiktoken_file, "r50k_base.tiktoken"),
        (BPETokenizer.from_hf_json, "gpt2-tokenizer.json"),
        (WordPieceTokenizer, "wordpiece-vocab.txt"),
    ],
)
def test_loading_in_eight_threads_at_once(loader, name):
    path = vocab_path(name)
    text = TEXTS[1] + TEXTS[3] + TEXTS[6]
    run_in_threads([lambda: loader(path).encode(text)], rounds=1)


# Long enough for every call to let the interpreter lock go while it works.
MUTATED_STATES = [
    ("hello big world, " * 600).encode(),
    ("caf\u00e9 \u65e5\u672c\u8a9e \U0001f600 0123456789 " * 400).encode(),
    b"short",
]


def mutated_calls():
    tok = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"))
    wordpiece = WordPieceTokenizer(vocab_path("wordpiece-vocab.txt"))
    compressor = Compressor()
    return {
        "bpe encode": tok.encode,
        "bpe count": tok.count,
        "wordpiece encode": wordpiece.encode,
        "wordpiece count": wordpiece.count,
        "compress": compressor.compress,
        "decompress": compressor.decompress,
        "bpe encode_batch": lambda text: tok.encode_batch([text, b"x", text], num_threads=2),
        "wordpiece count_batch": lambda text: wordpiece.count_batch([text, text], num_threads=2),
    }


@pytest.mark.parametrize("name", list(mutated_calls()))
def test_a_bytearray_changed_during_the_call_changes_nothing(name):
    """Another thread rewrites and resizes the argument as fast as it can; each result is
    that of one whole state of the bytearray, the one it had when the call began."""
    call = mutated_calls()[name]
    expected = [call(bytes(state)) for state in MUTATED_STATES]
    shared = bytearray(MUTATED_STATES[0])
    stop = threading.Event()

    def mutate() -> None:
        while not stop.is_set():
            for state in MUTATED_STATES:
                shared[:] = state

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        results = [call(shared) for _ in range(200)]
    finally:
        stop.set()
        mutator.join()
    assert all(result in expected for result in results)


def test_a_batch_list_changed_during_the_call_changes_nothing():
    """Texts are read in place while the lock is released: another thread that replaces
    and drops the list's texts meanwhile leaves each result that of the text the list
    held when the call began."""
    tok = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"), pattern="cl100k_base")
    originals = [f"text {i} " * (200 + i) + "\u00e9\u4e2d" * i for i in range(64)]
    expected = [tok.encode(text) for text in originals]
    shared = [(text + "x")[:-1] for text in originals]
    stop = threading.Event()

    def mutate() -> None:
        while not stop.is_set():
            for i in range(len(shared)):
                shared[i] = "".join(["replacement ", str(i)])  # a new str; the old one may go
            shared[:] = [(text + "x")[:-1] for text in originals]  # fresh copies, held by the list alone

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        results = [tok.encode_batch(shared, num_threads=2) for _ in range(30)]
    finally:
        stop.set()
        mutator.join()
    for result in results:
        assert len(result) == len(originals)
        for ids, want, i in zip(result, expected, range(len(originals))):
            assert ids in (want, tok.encode(f"replacement {i}")), i
