"""Special tokens: the presets' own and given ones on rank files against tiktoken, a
tokenizer.json's added tokens and their flags against HF tokenizers, the allowed_special
argument, decoding and long inputs."""

import json
import subprocess
import sys

import pytest

from conftest import vocab_path, write_tiktoken
from vellum_core import BPETokenizer

tiktoken = pytest.importorskip("tiktoken")

EOT, FIM_PREFIX, FIM_MIDDLE, FIM_SUFFIX, EOP = (
    "<|endoftext|>",
    "<|fim_prefix|>",
    "<|fim_middle|>",
    "<|fim_suffix|>",
    "<|endofprompt|>",
)

# Special tokens at the start, at the end, back to back, inside words and numbers,
# against whitespace runs and contractions, and near-misses that are ordinary text.
TEXTS = [
    f"{EOT}Hello world",
    f"Hello world{EOT}",
    f"{EOT}{EOT}{FIM_PREFIX}{FIM_MIDDLE}{FIM_SUFFIX}{EOP}",
    f"inside{EOT}word and 12{FIM_SUFFIX}34 digits",
    f"spaces   {EOT}   around\n\n{EOT}\n",
    f"it{EOT}'s they{FIM_PREFIX}'re",
    f"<|endoftext <|endoftext|| <{EOT}|> <|{EOT}",
    f"caf\u00e9{EOT}\u4e2d\u6587{EOP}\U0001F600 \u0930\u093e\u092e",
    "no special token here at all",
    "",
]


def peer(name):
    """tiktoken's own encoding `name`, its pattern and special tokens, on the local file."""
    import tiktoken_ext.openai_public as public
    from tiktoken.load import load_tiktoken_bpe

    path = vocab_path(f"{name}.tiktoken")
    original = public.load_tiktoken_bpe
    public.load_tiktoken_bpe = lambda _url, expected_hash=None: load_tiktoken_bpe(path)
    try:
        return tiktoken.Encoding(**getattr(public, name)())
    finally:
        public.load_tiktoken_bpe = original


PRESETS = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]


@pytest.fixture(scope="module", params=PRESETS)
def pair(request):
    name = request.param
    return BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern=name), peer(name)


def test_presets_know_tiktokens_special_tokens(pair):
    ours, theirs = pair
    assert ours.special_tokens == theirs._special_tokens


@pytest.mark.parametrize("text", TEXTS)
def test_all_allowed_equals_tiktoken(pair, text):
    ours, theirs = pair
    expected = theirs.encode(text, allowed_special="all")
    assert ours.encode(text, allowed_special="all") == expected
    assert ours.count(text, allowed_special="all") == len(expected)
    assert ours.decode(expected) == text


@pytest.mark.parametrize("allowed", [{EOT}, {FIM_PREFIX, EOP}, [EOP], ()])
@pytest.mark.parametrize("text", TEXTS[:8])
def test_subset_equals_tiktoken(pair, text, allowed):
    ours, theirs = pair
    allowed = [name for name in allowed if name in ours.special_tokens]  # r50k has only EOT
    expected = theirs.encode(text, allowed_special=set(allowed), disallowed_special=())
    assert ours.encode(text, allowed_special=allowed) == expected
    assert ours.count(text, allowed_special=allowed) == len(expected)


def test_default_is_ordinary_text(pair):
    ours, theirs = pair
    text = "".join(TEXTS)
    assert ours.encode(text) == theirs.encode_ordinary(text)
    assert ours.encode(text, allowed_special=()) == theirs.encode_ordinary(text)
    assert ours.count(text) == len(theirs.encode_ordinary(text))


def test_auto_knows_the_stems_preset_tokens():
    tokenizer = BPETokenizer.from_tiktoken_file(vocab_path("o200k_base.tiktoken"), pattern="auto")
    assert tokenizer.special_tokens == {EOT: 199999, EOP: 200018}
    assert tokenizer.encode(EOP, allowed_special="all") == [200018]


@pytest.mark.parametrize(
    "pattern, special_tokens, known",
    [
        (None, None, {}),
        (r"\w+|\s+|[^\w\s]+", None, {}),  # a regex names no preset
        ("r50k_base", {}, {}),  # an empty dict replaces the preset's
        (None, {"<|im_start|>": 300, "<|im_end|>": 301}, {"<|im_start|>": 300, "<|im_end|>": 301}),
        ("cl100k_base", {EOT: 5}, {EOT: 5}),
    ],
)
def test_known_special_tokens(tmp_path, pattern, special_tokens, known):
    path = write_tiktoken(tmp_path / "cl100k_base.tiktoken", {bytes([b]): b for b in range(256)})
    tokenizer = BPETokenizer.from_tiktoken_file(path, pattern=pattern, special_tokens=special_tokens)
    assert tokenizer.special_tokens == known


# tiktoken tries its special tokens in hash order, so where one is a prefix of another
# its choice varies from run to run; the rule here is leftmost, then longest.
@pytest.mark.parametrize(
    "text, allowed, ids",
    [
        ("<a><b>", "all", [301]),
        ("x<a><b>y<b><a>", "all", [ord("x"), 301, ord("y"), 302, 300]),
        ("<<a><b>>", "all", [ord("<"), 301, ord(">")]),
        ("<a<a><b", "all", [ord("<"), ord("a"), 300, ord("<"), ord("b")]),
        ("<a><b>", {"<a>", "<b>"}, [300, 302]),  # only the allowed are searched for
        ("<a><b>", {"a><b"}, [ord("<"), 303, ord(">")]),
        ("<a><b>", {"<b>", "a><b"}, [ord("<"), 303, ord(">")]),  # leftmost beats longer
    ],
)
def test_given_special_tokens_match_leftmost_then_longest(tmp_path, text, allowed, ids):
    path = write_tiktoken(tmp_path / "bytes.tiktoken", {bytes([b]): b for b in range(256)})
    special = {"<a>": 300, "<a><b>": 301, "<b>": 302, "a><b": 303}
    tokenizer = BPETokenizer.from_tiktoken_file(path, special_tokens=special)
    assert tokenizer.encode(text, allowed_special=allowed) == ids
    assert tokenizer.decode(ids) == text


@pytest.mark.parametrize(
    "allowed, error, message",
    [
        ({"<|nope|>"}, ValueError, "<|nope|>"),
        ([EOT, "<|fim_prefix|>x"], ValueError, "<|fim_prefix|>x"),
        (EOT, TypeError, "not the str"),
        ("al", TypeError, "not the str"),
        ([EOT, 3], TypeError, "int"),
        (5, TypeError, "int"),
    ],
)
def test_bad_allowed_special(allowed, error, message):
    tokenizer = BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"), pattern="cl100k_base")
    for call in (tokenizer.encode, tokenizer.count):
        with pytest.raises(error, match=message.replace("|", r"\|")):
            call("text", allowed_special=allowed)


def test_allowed_special_is_keyword_only():
    tokenizer = BPETokenizer.from_tiktoken_file(vocab_path("r50k_base.tiktoken"), pattern="r50k_base")
    with pytest.raises(TypeError):
        tokenizer.encode(EOT, "all")


# ---------------------------------------------------------------------------------------
# tokenizer.json added tokens against HF tokenizers


def hf_pair(path):
    tokenizers = pytest.importorskip("tokenizers")
    return BPETokenizer.from_hf_json(path, pattern="auto"), tokenizers.Tokenizer.from_file(path)


HF_TEXTS = TEXTS + [
    "Say <MASK> now and<MASK>then  <MASK>  x",
    "[x] [X] a[x]b lone [x]\u00a0end",
    "\u2460\u2461 ＜ｔｏｋ＞ <TOK> <tok> <tok>> <<tok>",
    "glue<R>  right <R>\t\ttail <R>",
    "<L><L>  <L>\u3000<L>",
    "\u00c5ngstr\u00f6m <SEP> \ufb01ne <SEP>caf\u00e9",
]


def test_gpt2_file_matches_its_added_token():
    ours, theirs = hf_pair(vocab_path("gpt2-tokenizer.json"))
    assert ours.special_tokens == {EOT: 50256}
    for text in HF_TEXTS:
        assert ours.encode(text) == theirs.encode(text, add_special_tokens=False).ids, text


def flag_file(tmp_path, normalizer, prefix_space):
    """gpt2's vocabulary and merges with added tokens that use every flag, and a normaliser
    that changes what the normalised ones match."""
    document = json.loads(open(vocab_path("gpt2-tokenizer.json")).read())
    flags = dict(single_word=False, lstrip=False, rstrip=False, normalized=False, special=True)
    added = [
        ("<|endoftext|>", 50256, {}),
        ("<MASK>", 50257, {"lstrip": True}),
        ("[x]", 50258, {"single_word": True}),
        ("<tok>", 50259, {"normalized": True, "special": False}),
        ("<R>", 50260, {"rstrip": True}),
        ("<L>", 50261, {"lstrip": True, "rstrip": True, "normalized": True}),
        ("<SEP>", 50262, {"single_word": True, "normalized": True}),
        ("<tok>>", 50263, {"normalized": False}),
    ]
    document["added_tokens"] = [{"id": i, "content": c, **{**flags, **f}} for c, i, f in added]
    document["normalizer"] = normalizer
    document["pre_tokenizer"]["add_prefix_space"] = prefix_space
    path = tmp_path / "flags.json"
    path.write_text(json.dumps(document))
    return str(path), {c: i for c, i, _ in added}


@pytest.mark.parametrize(
    "normalizer, prefix_space",
    [
        (None, False),
        ({"type": "Lowercase"}, False),
        ({"type": "NFKC"}, False),
        ({"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]}, True),
    ],
)
def test_every_flag_against_hf(tmp_path, normalizer, prefix_space):
    path, known = flag_file(tmp_path, normalizer, prefix_space)
    ours, theirs = hf_pair(path)
    assert ours.special_tokens == known
    for text in HF_TEXTS:
        expected = theirs.encode(text, add_special_tokens=False).ids
        assert ours.encode(text) == expected, text
        assert ours.count(text) == len(expected)
        # Allowed names are checked, and the file's matching stays as declared.
        assert ours.encode(text, allowed_special="all") == expected
        assert ours.encode(text, allowed_special={"<R>"}) == expected
    with pytest.raises(ValueError, match="<nope>"):
        ours.encode("x", allowed_special={"<nope>"})


def test_hf_file_without_auto_matches_only_when_allowed():
    path = vocab_path("gpt2-tokenizer.json")
    tokenizer = BPETokenizer.from_hf_json(path)
    text = f"a{EOT}b"
    assert tokenizer.special_tokens == {EOT: 50256}
    assert 50256 not in tokenizer.encode(text)
    assert tokenizer.encode(text, allowed_special="all") == [64, 50256, 65]


# ---------------------------------------------------------------------------------------
# Long inputs, in a child interpreter so that a crash is a failure and not the run's end

LONG_INPUTS = {
    "many_tokens": f"(('word ' * 3 + {EOT!r} + {FIM_PREFIX!r}) * 600_000)[: 10 * 2**20]",
    "partial_openers": "'<|' * (5 * 2**20)",
    "near_misses": "('<|endoftext|' + '<|fim_' ) * 400_000",
}


@pytest.mark.bulk
@pytest.mark.parametrize("name", LONG_INPUTS)
def test_long_inputs(name):
    path = vocab_path("cl100k_base.tiktoken")
    program = f"""
from vellum_core import BPETokenizer
t = BPETokenizer.from_tiktoken_file({path!r}, pattern="cl100k_base")
text = {LONG_INPUTS[name]}
ids = t.encode(text, allowed_special="all")
assert t.decode(ids) == text
assert t.count(text, allowed_special="all") == len(ids)
"""
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


def test_added_tokens_outside_the_vocabulary_decode_only_with_a_pattern(tmp_path):
    # Without pattern=, a tokenizer.json decodes as it always has: its vocabulary alone.
    # With one, the added tokens' text comes back too.
    path, known = flag_file(tmp_path, None, False)
    text = "x<MASK>y"
    ids = BPETokenizer.from_hf_json(path, pattern="auto").encode(text)
    assert known["<MASK>"] in ids
    assert BPETokenizer.from_hf_json(path, pattern="auto").decode(ids) == text
    assert BPETokenizer.from_hf_json(path, pattern="gpt2").decode(ids) == text
    assert BPETokenizer.from_hf_json(path).decode(ids) == "xy"
