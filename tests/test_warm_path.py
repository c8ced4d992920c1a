"""The warm path of a preset tokenizer (ids written ahead into the output, text of other
scripts scanned ahead of its cache probes) gives tiktoken's ids on every call, as lists,
arrays and counts, whatever the text's script mix, its special tokens, or how many ids it
has for its length."""

import random

import pytest

from conftest import tiktoken_encoding, vocab_path
from vellum_core import BPETokenizer

NAMES = ("cl100k_base", "o200k_base")
END = "<|endoftext|>"
SPECIAL_IDS = {"cl100k_base": 100257, "o200k_base": 199999}


def words(seed: int, alphabets: list[str], count: int) -> str:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        letters = rng.choice(alphabets)
        out.append("".join(rng.choice(letters) for _ in range(rng.randrange(1, 14))))
    return " ".join(out)


CYRILLIC = "абвгдежзиклмнопрстуфхцчшщыэюя"
CJK = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年"
THAI = "กขคงจฉชซญดตถทธนบปผพฟภมยรลวศสหอ"
RARE = "𠀀𠀁𠀂𠀃𡀀𢀀𣀀😀😁🙂🚀"  # four bytes each, several ids each

TEXTS = {
    # Dense in other scripts: scanned ahead of the probes.
    "cyrillic": words(1, [CYRILLIC], 3000),
    "cjk and thai, no spaces inside": "".join(words(2, [CJK, THAI], 2000).split(" ")[:1500]) + " 終わり",
    "words past the longest kept": words(3, [CYRILLIC], 400) + " " + "ж" * 200 + " " + "的" * 120 + " x",
    # More ids than the output reserves for the text's length: the output grows.
    "four-byte characters": words(4, [RARE], 4000),
    "digits and spaces": " ".join(str(n % 10) for n in range(60_000)),
    # Mixed, and ASCII only: the plain path, and the switch between the two.
    "english then other scripts": words(5, ["etaoinshrdlu"], 3000) + "\n" + words(6, [CYRILLIC, CJK], 3000),
    "other scripts then english": words(8, [THAI, CYRILLIC], 3000) + "\n" + words(9, ["etaoinshrdlu"], 3000),
    "short other-script text": "привет, мир",
    "ascii": words(7, ["etaoinshrdlucmfwyp", "0123456789", "'.,;:!?()"], 6000),
}


@pytest.fixture(scope="module", params=NAMES)
def pair(request):
    name = request.param
    return name, BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern=name,
                                                 special_tokens={END: SPECIAL_IDS[name]}), tiktoken_encoding(name)


@pytest.mark.parametrize("label", list(TEXTS))
def test_every_call_gives_tiktokens_ids(pair, label):
    np = pytest.importorskip("numpy")
    name, tok, peer = pair
    text = TEXTS[label]
    want = peer.encode_ordinary(text)
    for call in range(3):  # the first fills the caches, the others read them
        assert tok.encode(text) == want, (label, call)
        got = tok.encode_to_numpy(text)
        assert got.dtype == np.uint32 and got.tolist() == want, (label, call)
        assert tok.count(text) == len(want), (label, call)


@pytest.mark.parametrize("label", ["cyrillic", "four-byte characters", "ascii"])
def test_special_tokens_between_stretches_keep_their_place(pair, label):
    name, tok, peer = pair
    parts = TEXTS[label].split(" ")
    # Stretches of every size between the special tokens, the short ones under the sample.
    stretches, at = [], 0
    for size in (1, 7, 40, 300, 2000, 5, 900):
        stretches.append(" ".join(parts[at : at + size]))
        at += size
    text = END.join(stretches) + END
    want = []
    for stretch in stretches:
        want += peer.encode_ordinary(stretch) + [SPECIAL_IDS[name]]
    for call in range(2):
        assert tok.encode(text, allowed_special="all") == want, call
        assert tok.encode_to_numpy(text, allowed_special="all").tolist() == want, call
        assert tok.count(text, allowed_special="all") == len(want), call
