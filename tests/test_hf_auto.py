"""pattern="auto" on tokenizer.json files: the file's own normalizer, pre-tokenizer and
model options, held against HuggingFace tokenizers' encode(text, add_special_tokens=False)
on the same file. A declared part that the library cannot reproduce must fail the load
with a ValueError that names it."""

import copy
import functools
import json

import pytest
import tokenizers

import samples
import vellum_core
from conftest import vocab_path
from test_hostile_inputs import run_child

REAL_FILES = ["gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json", "cl100k-tokenizer.json", "o200k-tokenizer.json"]


@functools.cache
def loaded(path: str):
    """Both tokenizers of one file: (ours with "auto", the peer)."""
    return vellum_core.BPETokenizer.from_hf_json(path, pattern="auto"), tokenizers.Tokenizer.from_file(path)


def peer_ids(peer, text: str) -> list[int]:
    return peer.encode(text, add_special_tokens=False).ids


@pytest.mark.bulk
@pytest.mark.parametrize("name", samples.NAMES)
@pytest.mark.parametrize("file_name", REAL_FILES)
def test_real_file_equals_peer(file_name, name):
    ours, peer = loaded(vocab_path(file_name))
    text = samples.texts()[name]
    ids = ours.encode(text)
    assert ids == peer_ids(peer, text)
    assert ours.decode(ids) == text


# Byte-level files of other families that "auto" reproduces. Command-R's vocabulary also
# holds keys spelled in raw Unicode, outside the byte-level alphabet: the peer's merges
# never reach them, so they must not stand in for the tokens of the same bytes.
OTHER_BYTE_LEVEL_FILES = [
    "hf/command-r.tokenizer.json",
    "hf/llama-3.1.tokenizer.json",
    "hf/qwen2.5.tokenizer.json",
    "hf/deepseek-v4.tokenizer.json",
]


@pytest.mark.bulk
@pytest.mark.parametrize("name", samples.NAMES)
@pytest.mark.parametrize("file_name", OTHER_BYTE_LEVEL_FILES)
def test_other_byte_level_file_equals_peer(file_name, name):
    ours, peer = loaded(vocab_path(file_name))
    text = samples.texts()[name]
    ids = ours.encode(text)
    assert ids == peer_ids(peer, text)
    assert ours.decode(ids) == peer.decode(ids, skip_special_tokens=False)


def test_keys_outside_the_byte_level_alphabet_are_never_produced(tmp_path):
    """A key written as raw text ("é" as itself, not as its two alphabet characters) is
    unreachable for the peer; its bytes are those of a real token, which must win."""
    document = gpt2_document()
    vocab = document["model"]["vocab"]
    raw_id = max(vocab.values()) + 1
    vocab["\u4e2d"] = raw_id  # 中 as raw text; the reachable spelling is "ä¸Ń"
    document["model"]["merges"].append("\u4e2d \u4e2d")
    vocab["\u4e2d\u4e2d"] = raw_id + 1
    path = tmp_path / "raw-keys.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    ours = vellum_core.BPETokenizer.from_hf_json(str(path), pattern="auto")
    peer = tokenizers.Tokenizer.from_file(str(path))
    for text in ["中", "中中 中文", "a中b"]:
        ids = ours.encode(text)
        assert ids == peer_ids(peer, text)
        assert raw_id not in ids and raw_id + 1 not in ids
    assert ours.decode([raw_id]) == "中"


# ---------------------------------------------------------------------------------------
# Pipelines of our own, over the gpt2 vocabulary


@functools.cache
def gpt2_document() -> dict:
    with open(vocab_path("gpt2-tokenizer.json"), encoding="utf-8") as stream:
        return json.load(stream)


def with_pipeline(tmp_path, name: str, base: dict | None = None, model: dict | None = None, **members) -> str:
    """A copy of `base` (the gpt2 file) with the given top-level members and model options."""
    document = copy.deepcopy(base if base is not None else gpt2_document())
    document.update(members)
    document["model"].update(model or {})
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(document))
    return str(path)


def split(pattern: dict, behavior: str = "Isolated") -> dict:
    return {"type": "Split", "pattern": pattern, "behavior": behavior, "invert": False}


def byte_level(add_prefix_space: bool = False, use_regex: bool = True) -> dict:
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def sequence(*steps: dict) -> dict:
    return {"type": "Sequence", "pretokenizers": list(steps)}


def normalizers(*types: str) -> dict:
    return {"type": "Sequence", "normalizers": [{"type": t} for t in types]}


OWN_PIPELINES = {
    "nfkc-removed-individual-digits": (
        {"type": "NFKC"},
        sequence(split({"Regex": r"[\s,.]+"}, "Removed"), {"type": "Digits", "individual_digits": True}, byte_level()),
    ),
    "nfc-prefix-space": ({"type": "NFC"}, byte_level(add_prefix_space=True)),
    "nfd-lowercase-digit-runs": (
        normalizers("NFD", "Lowercase"),
        sequence({"type": "Digits", "individual_digits": False}, byte_level(use_regex=False)),
    ),
    "nfkd-literal-split": (
        {"type": "NFKD"},
        sequence(split({"String": ". "}), split({"String": "e"}, "Removed"), byte_level(use_regex=False)),
    ),
    "lowercase-line-anchors": (
        {"type": "Lowercase"},
        sequence(split({"Regex": r"^\s*\p{L}+|\p{L}+$|\s+$"}), byte_level(use_regex=False)),
    ),
    "no-normalizer-regex-then-byte-level-regex": (
        None,
        sequence(split({"Regex": r"\p{N}{2}|\s"}), byte_level(use_regex=True)),
    ),
}

OWN_TEXTS = [
    *samples.NAMES,
    "",
    " starts with a space",
    "\u00a0starts with another space",
    "lowercase: ΟΔΥΣΣΕΥΣ İstanbul ΣΑΣ. Σ ΑΣ' x Σ̈Α ǅ ẞ",
    "normal forms: ﬁle ① ² Ⅻ ｆｕｌｌ ｗｉｄｔｈ Å Ω e\u0301 \u1e9b\u0323 ㌀ 10½",
    "lines: alpha\nBeta gamma\n  delta\n\nEPSILON end\n",
]


@pytest.fixture(scope="module")
def own_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pipelines")
    made = {}
    for name, (normalizer, pre_tokenizer) in OWN_PIPELINES.items():
        path = with_pipeline(folder, name, normalizer=normalizer, pre_tokenizer=pre_tokenizer)
        made[name] = (vellum_core.BPETokenizer.from_hf_json(path, pattern="auto"), tokenizers.Tokenizer.from_file(path))
    return made


@pytest.mark.parametrize("pipeline", sorted(OWN_PIPELINES))
def test_own_pipeline_equals_peer(own_files, pipeline):
    ours, peer = own_files[pipeline]
    for text in OWN_TEXTS:
        text = samples.texts().get(text, text)
        assert ours.encode(text) == peer_ids(peer, text), text


# Split regexes whose Oniguruma reading the translation must keep: bounded repeats with
# a trailing +, over single characters and groups, braces that are no repeat, and line
# anchors.
ONIGURUMA_REGEXES = [
    r"[a-z]{2}+",
    r"(?:\p{L}\p{L}){1,2}+|\p{N}{2,}+",
    r"x{0,2}+y|\p{Lu}{1}+",
    r"[{}]+|\{2\}|a{,2}",
    r"[\]{]{1,2}+|\p{L}{1,3}?",
    r"\p{L}+$|^\s*\p{N}",
    r"\s+$|\S+",
    r"\s++$|\s+(?!\S)|\S{3}",
]
ONIGURUMA_TEXTS = ["abcde fg {2} {{}} x]]{ 12345 AB\ncd ef  \n  12 x\n", "Zürich\n\n  42 Ωmega  \n", "xxy xy aaa ]{"]


@pytest.mark.parametrize("regex", ONIGURUMA_REGEXES)
def test_split_regex_means_what_oniguruma_reads(tmp_path, regex):
    path = with_pipeline(tmp_path, "regex", pre_tokenizer=sequence(split({"Regex": regex}), byte_level(use_regex=False)))
    ours = vellum_core.BPETokenizer.from_hf_json(path, pattern="auto")
    peer = tokenizers.Tokenizer.from_file(path)
    for text in ONIGURUMA_TEXTS:
        assert ours.encode(text) == peer_ids(peer, text), text


def test_oniguruma_bounded_repeat_then_plus(tmp_path):
    # Oniguruma reads \p{N}{1,3}+ as (?:\p{N}{1,3})+: a digit run of any length is one
    # piece, where tiktoken's engine would cut it into threes.
    base = json.loads(open(vocab_path("cl100k-tokenizer.json"), encoding="utf-8").read())
    steps = base["pre_tokenizer"]["pretokenizers"]
    regex = steps[0]["pattern"]["Regex"]
    assert r"\p{N}{1,3}|" in regex
    steps[0]["pattern"]["Regex"] = regex.replace(r"\p{N}{1,3}|", r"\p{N}{1,3}+|")
    path = with_pipeline(tmp_path, "cl100k-repeat", base=base)
    ours = vellum_core.BPETokenizer.from_hf_json(path, pattern="auto")
    peer = tokenizers.Tokenizer.from_file(path)
    original, _ = loaded(vocab_path("cl100k-tokenizer.json"))
    for text in ["1234", "tel 0123456789 and 12 or 98765", "x1234567y 2024-01-02 3.14159265", samples.texts()["digits"]]:
        assert ours.encode(text) == peer_ids(peer, text), text
    assert ours.encode("1234567") != original.encode("1234567")


@pytest.mark.parametrize("ignore_merges", [True, False])
def test_ignore_merges(tmp_path, ignore_merges):
    # "abc" and "Ġabc" are tokens that no merge builds: only ignore_merges reaches them.
    vocab = {c: i for i, c in enumerate(["a", "b", "c", "Ġ", "ab", "abc", "Ġa", "Ġabc", "bc"])}
    small = {"model": {"type": "BPE", "vocab": vocab, "merges": ["a b", "Ġ a", "b c"], "ignore_merges": ignore_merges},
             "pre_tokenizer": byte_level(), "decoder": byte_level()}
    path = with_pipeline(tmp_path, "ignore-merges", base=small)
    ours = vellum_core.BPETokenizer.from_hf_json(path, pattern="auto")
    peer = tokenizers.Tokenizer.from_file(path)
    text = "abc abc bc cab abcabc"
    assert ours.encode(text) == peer_ids(peer, text)
    assert (vocab["abc"] in ours.encode(text)) == ignore_merges


def test_invalid_utf8_passes_through_the_normalizer(own_files):
    ours, _ = own_files["nfc-prefix-space"]
    data = b"caf\xc3\xa9\xff e\xcc\x81\x80 \xed\xa0\x80x"
    ids = ours.encode(data)
    assert ours.count(data) == len(ids)
    try:
        decoded = ours.decode(ids).encode()
    except UnicodeDecodeError as error:
        decoded = error.object
    assert decoded == b" caf\xc3\xa9\xff \xc3\xa9\x80 \xed\xa0\x80x"


# ---------------------------------------------------------------------------------------
# What "auto" refuses

BAD_REGEX_SPLIT = sequence(split({"Regex": "(ab"}), byte_level(use_regex=False))

REFUSED = [
    # (case, top-level members, model options, a word the message must hold)
    ("pre-tokenizer-whitespace", {"pre_tokenizer": {"type": "Whitespace"}}, {}, '"Whitespace"'),
    ("pre-tokenizer-metaspace-in-sequence",
     {"pre_tokenizer": sequence({"type": "Metaspace", "replacement": "_"}, byte_level())}, {}, '"Metaspace"'),
    ("split-merged-with-previous", {"pre_tokenizer": sequence(split({"Regex": "a"}, "MergedWithPrevious"), byte_level())},
     {}, '"MergedWithPrevious"'),
    ("split-contiguous", {"pre_tokenizer": sequence(split({"String": "a"}, "Contiguous"), byte_level())}, {}, '"Contiguous"'),
    ("split-invert", {"pre_tokenizer": sequence({**split({"Regex": "a"}), "invert": True}, byte_level())}, {}, "invert"),
    ("byte-level-not-last", {"pre_tokenizer": sequence(byte_level(), {"type": "Digits"})}, {}, "after ByteLevel"),
    ("prefix-space-after-split",
     {"pre_tokenizer": sequence({"type": "Digits"}, byte_level(add_prefix_space=True))}, {}, "add_prefix_space"),
    ("no-byte-level", {"pre_tokenizer": split({"Regex": "a"})}, {}, "without ByteLevel"),
    ("no-pre-tokenizer", {"pre_tokenizer": None}, {}, "without ByteLevel"),
    ("normalizer-bert", {"normalizer": {"type": "BertNormalizer"}}, {}, '"BertNormalizer"'),
    ("normalizer-strip-in-sequence", {"normalizer": normalizers("NFC", "Strip")}, {}, '"Strip"'),
    ("normalizer-replace", {"normalizer": {"type": "Replace", "pattern": {"String": "a"}, "content": "b"}}, {},
     '"Replace"'),
    ("model-type", {}, {"type": "WordPiece"}, '"WordPiece"'),
    ("byte-fallback", {}, {"byte_fallback": True}, "byte_fallback"),
    ("dropout", {}, {"dropout": 0.1}, "dropout"),
    ("unk-token", {}, {"unk_token": "<unk>"}, "unk_token"),
    ("continuing-subword-prefix", {}, {"continuing_subword_prefix": "##"}, "continuing_subword_prefix"),
    ("end-of-word-suffix", {}, {"end_of_word_suffix": "</w>"}, "end_of_word_suffix"),
    ("unknown-model-option", {}, {"frobnicate": 1}, '"frobnicate"'),
    ("regex-that-does-not-compile", {"pre_tokenizer": BAD_REGEX_SPLIT}, {}, "at offset 3"),
    ("repeat-count-past-any-integer", {"pre_tokenizer": sequence(split({"Regex": "a{99999999999999999999999}"}), byte_level())},
     {}, "repeat count 99999999999999999999999"),
    ("repeat-count-past-oniguruma", {"pre_tokenizer": sequence(split({"Regex": "a{2,100001}"}), byte_level())}, {},
     "repeat count 100001"),
    ("truncation", {"truncation": {"direction": "Right", "max_length": 512, "strategy": "LongestFirst", "stride": 0}}, {},
     "truncation"),
    ("padding", {"padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                             "pad_type_id": 0, "pad_token": "[PAD]"}}, {}, "padding"),
]


@pytest.mark.parametrize(("members", "model", "named"), [case[1:] for case in REFUSED], ids=[c[0] for c in REFUSED])
def test_declared_part_outside_what_auto_reproduces_is_refused(tmp_path, members, model, named):
    small = {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []},
             "pre_tokenizer": byte_level(), "decoder": byte_level()}
    path = with_pipeline(tmp_path, "refused", base=small, model=model, **members)
    with pytest.raises(ValueError, match=named.replace("(", r"\(")):
        vellum_core.BPETokenizer.from_hf_json(path, pattern="auto")
    vellum_core.BPETokenizer.from_hf_json(path)  # without "auto" the file loads as before


# ---------------------------------------------------------------------------------------
# Long inputs, each in a child interpreter

LONG_INPUTS = {
    "letter": "'a' * (10 * MiB)",
    "spaces": "' ' * (10 * MiB)",
    "digits": "'7' * (10 * MiB)",
    "cr-lf": "'\\r\\n' * (5 * MiB)",
}


@pytest.mark.bulk
@pytest.mark.parametrize("file_name", ["cl100k-tokenizer.json", "gpt2-tokenizer.json"])
@pytest.mark.parametrize("name", sorted(LONG_INPUTS))
def test_long_input_round_trips(file_name, name):
    expression = (
        "(lambda t, text: t.decode(t.encode(text)) == text)"
        f"(BPETokenizer.from_hf_json(path, pattern='auto'), {LONG_INPUTS[name]})"
    )
    assert run_child({"path": vocab_path(file_name)}, expression) == {"value": True}


@pytest.mark.bulk
def test_long_input_through_a_normalizer_and_pipeline(tmp_path):
    # NFKC leaves these texts as they are and ByteLevel adds no space: they come back whole.
    pre_tokenizer = sequence({"type": "Digits", "individual_digits": True}, byte_level())
    path = with_pipeline(tmp_path, "long", normalizer={"type": "NFKC"}, pre_tokenizer=pre_tokenizer)
    expression = (
        "[(lambda t: t.decode(t.encode(text)) == text)(BPETokenizer.from_hf_json(path, pattern='auto'))"
        " for text in ('1' * (10 * MiB), 'é' * (5 * MiB), 'ab\\r\\n' * (3 * MiB))]"
    )
    assert run_child({"path": path}, expression) == {"value": [True, True, True]}
