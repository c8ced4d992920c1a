"""WordPieceTokenizer with the BERT pipeline (lowercase=True/False, from_hf_json) against
HuggingFace tokenizers' BertWordPieceTokenizer on the real uncased BERT vocabulary:
encode with and without [CLS]/[SEP], count, decode, every assigned code point, the
tokenizer.json reader and its errors."""

import json
import pathlib
import unicodedata

import pytest

import corpus
from conftest import vocab_path, write_bytes
from vellum_core import WordPieceTokenizer

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import AddedToken, BertWordPieceTokenizer, Tokenizer, processors  # noqa: E402

MODES = [True, False]


@pytest.fixture(scope="module")
def real_vocab():
    return vocab_path("wordpiece-vocab.txt")


@pytest.fixture(scope="module", params=MODES, ids=["lowercase", "cased"])
def pair(request, real_vocab):
    """(ours, HF's) for one value of lowercase."""
    return WordPieceTokenizer(real_vocab, lowercase=request.param), BertWordPieceTokenizer(real_vocab, lowercase=request.param)


# ---- real text -------------------------------------------------------------------------

# Languages in Latin script with accents, and scripts the benchmark corpus leaves out.
MORE_LANGUAGES = ("de", "fr", "pl", "tr", "vi", "uk", "he", "hy")


def translations(language: str, size: int) -> str:
    # The text is cut to `size` bytes, so the catalogs after the first `size` bytes of
    # messages are not read: parsing them all took seconds in every test process.
    messages: list[str] = []
    joined_bytes = -1
    for path in sorted((corpus.LOCALE_DIR / language / "LC_MESSAGES").glob("*.mo")):
        for message in corpus._translations(path):
            messages.append(message)
            joined_bytes += len(message.encode()) + 1
        if joined_bytes >= size:
            break
    return corpus.fit_to_size("\n".join(messages), size) if messages else ""


def real_texts() -> dict[str, str]:
    english = corpus.english_prose().text
    texts = {
        "english": corpus.fit_to_size(english, 300_000),
        "code": corpus.fit_to_size(corpus.source_code().text, 300_000),
        "non_english": corpus.non_english(40_000).text,
        "more_languages": "\n".join(translations(language, 30_000) for language in MORE_LANGUAGES),
        "numbers": " ".join(f"{n} {n * 7919 % 100003}.{n % 97} 1,{n:03d},000 v{n}.{n % 13}" for n in range(3000)),
        "punctuation_runs": "".join(c * n for n in (1, 2, 7, 40) for c in "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~¡¿«»“”‘’–—…‽"),
        "emoji": "😀🎉 👍🏽 family 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 ❤️ keycap 1️⃣ " * 50,
        "controls": "".join(f"a{chr(c)}b {chr(c)} " for c in [*range(0x20), *range(0x7F, 0xA1), 0xAD, 0xFFFD, 0xFEFF, 0x200B, 0x200D, 0x2028, 0x3000, 0xE000, 0xF0000]),
        "special_tokens": "[CLS] a [SEP] b[SEP]c [sep] [Sep] [MASK][MASK] [PAD]x [UNK] [[SEP]] [SEP [unused1] ##s",
        "long_words": " ".join(w * n for w in ("é", "ab", "中", "x!", "ä-") for n in (49, 50, 51, 100, 101, 3000))
        # The first 400,000 characters of the prose hold some 300,000 letters and digits.
        + " " + corpus.one_word(english[:400_000])[:200_000],
        "mixed_cjk": "中文字符测试，日本語のテキスト。한국어 텍스트 Ｆｕｌｌｗｉｄｔｈ 丽 兀 ﬁ ﬀ Ⅻ ㍿ " * 30,
        "cased_words": "İstanbul ΟΔΟΣ Σίσυφος ǅungla ẞtraße Ǆ ﬃ ÅNGSTRÖM ǰ ΐ MCDONALD'S iPhone ßẞ" * 20,
    }
    return {name: text for name, text in texts.items() if text}


REAL_TEXTS = real_texts()


@pytest.mark.bulk
@pytest.mark.parametrize("name", REAL_TEXTS)
@pytest.mark.parametrize("add_special_tokens", [False, True], ids=["plain", "framed"])
def test_encode_and_count_match_hf(pair, name, add_special_tokens):
    ours, hf = pair
    text = REAL_TEXTS[name]
    expected = hf.encode(text, add_special_tokens=add_special_tokens).ids
    assert ours.encode(text, add_special_tokens=add_special_tokens) == expected
    assert ours.count(text, add_special_tokens=add_special_tokens) == len(expected)


@pytest.mark.bulk
@pytest.mark.parametrize("name", REAL_TEXTS)
def test_decode_matches_hf(pair, name):
    ours, hf = pair
    ids = hf.encode(REAL_TEXTS[name], add_special_tokens=True).ids
    assert ours.decode(ids) == hf.decode(ids)


@pytest.mark.parametrize(
    "ids",
    [
        [2, 1001, 1001],  # a continuation piece first keeps its prefix
        [1001, 100, 2, 7592],  # specials, [UNK] among them, are left out
        [99999, 7592, 2**31 - 1],  # ids with no token are skipped
        [2023, 2079, 2025, 1005, 1049, 1005, 1055, 1005, 1012, 1029, 999, 1010, 1005],  # clean-up rules
        [102, 102],
        [],
    ],
)
def test_decode_of_chosen_ids_matches_hf(pair, ids):
    ours, hf = pair
    assert ours.decode(ids) == hf.decode(ids)


# ---- every assigned code point ----------------------------------------------------------


def assigned_code_points() -> list[int]:
    return [cp for cp in range(0x110000) if unicodedata.category(chr(cp)) not in ("Cn", "Cs")]


def contexts(code_points: list[int]) -> str:
    """Each code point between letters, and after a space."""
    return " ".join(f"q{chr(cp)}z x {chr(cp)}y" for cp in code_points)


def mismatches(ours, hf, code_points: list[int]) -> list[int]:
    """The code points whose contexts encode differently, found by halving batches."""
    text = contexts(code_points)
    if ours.encode(text) == hf.encode(text, add_special_tokens=False).ids:
        return []
    if len(code_points) == 1:
        return code_points
    half = len(code_points) // 2
    return mismatches(ours, hf, code_points[:half]) + mismatches(ours, hf, code_points[half:])


ASCII_PUNCTUATION = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"


def is_white_space(char: str) -> bool:
    return char in "\t\n\x0b\x0c\r\x85" or unicodedata.category(char) in ("Zs", "Zl", "Zp")


def unicode_15_pieces(char: str, lowercase: bool) -> list[str]:
    """The words 'q<char>z' makes by the rules of BERT's pipeline read with Unicode 15.0
    data, the version that Python's unicodedata and the engine's utf8proc both carry."""
    category = unicodedata.category(char)
    if char in "\x00\ufffd" or (char not in "\t\n\r" and category in ("Cc", "Cf", "Co", "Cs")):
        chars = ""
    elif is_white_space(char):
        chars = " "
    else:
        chars = char
        if lowercase:
            chars = "".join(c for c in unicodedata.normalize("NFD", chars) if unicodedata.category(c) != "Mn")
            chars = "".join(c.lower() for c in chars)
    pieces, word = [], ""
    for c in "q" + chars + "z":
        if is_white_space(c):
            pieces.append(word)
            word = ""
        elif c in ASCII_PUNCTUATION or unicodedata.category(c).startswith("P"):
            pieces += [word, c]
            word = ""
        else:
            word += c
    return [piece for piece in pieces + [word] if piece]


def hf_pieces(hf, char: str) -> list[str]:
    normalized = hf.normalizer.normalize_str(f"q{char}z")
    return [piece for piece, _ in hf.pre_tokenizer.pre_tokenize_str(normalized)]


@pytest.mark.bulk
@pytest.mark.parametrize("lowercase", MODES, ids=["lowercase", "cased"])
def test_every_assigned_code_point_matches_hf(real_vocab, lowercase):
    """A difference is allowed only where HF's own character tables, which are older
    than Unicode 15.0, read the code point otherwise (marks, format characters and
    punctuation assigned since; lower-case mappings added in Unicode 16 concern only
    code points unassigned in 15.0, so they are not walked)."""
    ours = WordPieceTokenizer(real_vocab, lowercase=lowercase)
    hf = BertWordPieceTokenizer(real_vocab, lowercase=lowercase)
    code_points = assigned_code_points()
    found = []
    for start in range(0, len(code_points), 8192):
        found += mismatches(ours, hf, code_points[start : start + 8192])
    unexplained = [
        f"U+{cp:04X} {unicodedata.name(chr(cp), '?')}"
        for cp in found
        if hf_pieces(hf, chr(cp)) == unicode_15_pieces(chr(cp), lowercase)
    ]
    assert unexplained == []


# ---- tokenizer.json ----------------------------------------------------------------------


def saved(tmp_path, hf: Tokenizer, edit=None) -> str:
    path = tmp_path / "tokenizer.json"
    hf.save(str(path))
    if edit is not None:
        data = json.loads(path.read_text())
        edit(data)
        path.write_text(json.dumps(data))
    return str(path)


def template(hf):
    hf.post_processor = processors.TemplateProcessing(
        single="[CLS] [MASK] $A [SEP]", special_tokens=[("[CLS]", 101), ("[SEP]", 102), ("[MASK]", 103)]
    )


def set_model(**members):
    return lambda data: data["model"].update(members)


def set_normalizer(**members):
    return lambda data: data["normalizer"].update(members)


# (BertWordPieceTokenizer arguments, a change to the tokenizer object, a change to its JSON)
HF_JSON_CASES = {
    "uncased": ({"lowercase": True}, None, None),
    "cased": ({"lowercase": False}, None, None),
    "lowercase_keeps_accents": ({"lowercase": True, "strip_accents": False}, None, None),
    "strips_accents_keeps_case": ({"lowercase": False, "strip_accents": True}, None, None),
    "no_clean_up_no_cjk": ({"clean_text": False, "handle_chinese_chars": False}, None, None),
    "template_post_processor": ({}, template, None),
    "added_tokens": ({}, lambda hf: hf.add_tokens([AddedToken("c++", normalized=False), AddedToken("Wi-Fi", normalized=False)]), None),
    "short_words_other_unknown": ({}, None, set_model(max_input_chars_per_word=6, unk_token="[MASK]")),
    "other_prefix": ({}, None, lambda data: data["model"].update(continuing_subword_prefix="#")),
    "no_normalizer_no_decoder": ({}, None, lambda data: data.update(normalizer=None, decoder=None)),
    "no_post_processor_no_cleanup": ({}, None, lambda data: data.update(post_processor=None) or data["decoder"].update(cleanup=False)),
    "strip_accents_unset": ({"lowercase": False}, None, set_normalizer(strip_accents=None)),
}


@pytest.mark.parametrize("arguments, change, edit", HF_JSON_CASES.values(), ids=HF_JSON_CASES.keys())
def test_from_hf_json_matches_hf_on_the_same_file(tmp_path, real_vocab, arguments, change, edit):
    hf = BertWordPieceTokenizer(real_vocab, **arguments)._tokenizer
    if change is not None:
        change(hf)
    path = saved(tmp_path, hf, edit)
    hf = Tokenizer.from_file(path)
    ours = WordPieceTokenizer.from_hf_json(path)
    for name in ("english", "code", "more_languages", "controls", "special_tokens", "mixed_cjk", "cased_words"):
        text = REAL_TEXTS[name][:50_000] + " c++ Wi-Fi wi-fi"
        for add_special_tokens in (False, True):
            expected = hf.encode(text, add_special_tokens=add_special_tokens).ids
            assert ours.encode(text, add_special_tokens=add_special_tokens) == expected, (name, add_special_tokens)
        assert ours.decode(expected) == hf.decode(expected), name


def bert_json(tmp_path, real_vocab, edit) -> str:
    return saved(tmp_path, BertWordPieceTokenizer(real_vocab)._tokenizer, edit)


# (change to a valid file, words the error must hold)
BAD_JSON_CASES = {
    "bpe_model": (lambda d: d["model"].update(type="BPE"), "model type BPE"),
    "lowercase_normalizer": (lambda d: d.update(normalizer={"type": "Lowercase"}), "normalizer Lowercase"),
    "sequence_normalizer": (lambda d: d.update(normalizer={"type": "Sequence", "normalizers": [d["normalizer"]]}), "normalizer Sequence"),
    "whitespace_pre_tokenizer": (lambda d: d.update(pre_tokenizer={"type": "Whitespace"}), "pre_tokenizer Whitespace"),
    "no_pre_tokenizer": (lambda d: d.update(pre_tokenizer=None), "pre_tokenizer null"),
    "roberta_post_processor": (lambda d: d.update(post_processor={"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]}), "post_processor RobertaProcessing"),
    "byte_level_decoder": (lambda d: d.update(decoder={"type": "ByteLevel"}), "decoder ByteLevel"),
    "lstrip_added_token": (lambda d: d["added_tokens"][3].update(lstrip=True), "added token [SEP] with lstrip true"),
    "normalized_added_token": (lambda d: d["added_tokens"][0].update(normalized=True), "added token [PAD] with normalized true"),
    "truncation": (lambda d: d.update(truncation={"max_length": 8}), "declares truncation"),
    "unknown_token_not_in_vocab": (lambda d: d["model"].update(unk_token="<unk>"), "no unknown token <unk>"),
    "id_of_wrong_kind": (lambda d: d["added_tokens"][0].update(id="zero"), "the id of added token [PAD]"),
}


@pytest.mark.parametrize("edit, message", BAD_JSON_CASES.values(), ids=BAD_JSON_CASES.keys())
def test_from_hf_json_names_what_it_cannot_read(tmp_path, real_vocab, edit, message):
    path = bert_json(tmp_path, real_vocab, edit)
    with pytest.raises(ValueError) as raised:
        WordPieceTokenizer.from_hf_json(path)
    assert message in str(raised.value)


def test_from_hf_json_file_errors(tmp_path):
    with pytest.raises(RuntimeError, match="Cannot open tokenizer.json: "):
        WordPieceTokenizer.from_hf_json(str(tmp_path / "missing.json"))
    with pytest.raises(RuntimeError, match="JSON parse error: "):
        WordPieceTokenizer.from_hf_json(write_bytes(tmp_path / "t.json", b'{"model": '))


# ---- small vocabularies -----------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, missing",
    [
        (["[CLS]", "[SEP]", "a"], "[UNK]"),
        (["[UNK]", "[SEP]", "a"], "[CLS]"),
        (["[UNK]", "[CLS]", "a"], "[SEP]"),
    ],
)
@pytest.mark.parametrize("lowercase", MODES)
def test_vocabulary_without_a_needed_token_fails_to_load(tmp_path, lines, missing, lowercase):
    path = write_bytes(tmp_path / "vocab.txt", "\n".join(lines).encode())
    with pytest.raises(ValueError) as raised:
        WordPieceTokenizer(path, lowercase=lowercase)
    assert str(raised.value) == f"vocab.txt has no line {missing}, which the BERT pipeline needs: {path}"
    assert WordPieceTokenizer(path).encode("a") == [2]  # today's mode needs none of them


def test_unknown_token_is_its_own_line_and_words_past_the_limit_are_unknown(tmp_path):
    lines = ["[CLS]", "a", "[SEP]", "[UNK]", "##a", "é", "##é"]
    tokenizer = WordPieceTokenizer(write_bytes(tmp_path / "vocab.txt", "\n".join(lines).encode()), lowercase=False)
    assert tokenizer.encode("b a" + " é" * 2) == [3, 1, 5, 5]
    # The limit counts characters, not bytes.
    assert tokenizer.encode("é" * 100) == [5] + [6] * 99
    assert tokenizer.encode("é" * 101 + " " + "a" * 101) == [3, 3]
    assert tokenizer.encode("a", add_special_tokens=True) == [0, 1, 2]


def test_cuts_fall_on_characters_in_the_pipeline(tmp_path):
    # Tokens that end inside a character never match there, unlike in the default mode.
    path = write_bytes(tmp_path / "vocab.txt", b"[UNK]\n[CLS]\n[SEP]\n\xc3\n##\xa9\n##\xc3\xa9\nx")
    assert WordPieceTokenizer(path).encode("\u00e9") == [3, 4]
    assert WordPieceTokenizer(path, lowercase=False).encode("x\u00e9 \u00e9") == [6, 5, 0]


def test_default_mode_has_no_special_tokens_to_add(real_vocab):
    tokenizer = WordPieceTokenizer(real_vocab)
    for call in (tokenizer.encode, tokenizer.count):
        with pytest.raises(ValueError, match="add_special_tokens needs a tokenizer built with the BERT pipeline"):
            call("a", add_special_tokens=True)
    assert tokenizer.encode("a", add_special_tokens=False) == tokenizer.encode("a")


@pytest.mark.bulk
def test_huge_inputs_stay_linear_and_give_hf_ids_at_their_start(pair):
    """10 MiB of one word, of punctuation and of ideographs: each gives what HF gives
    for a slice of it repeated (HF itself takes too long at this size)."""
    ours, hf = pair
    size = 10 * 2**20
    word = "a" * size
    assert ours.encode(word) == hf.encode("a" * 101, add_special_tokens=False).ids
    punctuation = "!?" * (size // 2)
    assert ours.encode(punctuation) == hf.encode("!?", add_special_tokens=False).ids * (size // 2)
    ideographs = "中文" * (size // 6)
    assert ours.encode(ideographs) == hf.encode("中文", add_special_tokens=False).ids * (size // 6)


def test_decode_clean_up_rules_match_hf_on_tokens_that_hold_them(tmp_path):
    # Real vocabularies split these off as punctuation, so only a vocabulary that holds
    # them whole reaches every rule of the clean-up.
    lines = ["[UNK]", "[CLS]", "[SEP]", "do", "n't", "'m", "not", "'s", "'ve", "'re", "do not", "' x", "x ' y", ".", "?", "!", ",", "'", "##."]
    path = write_bytes(tmp_path / "vocab.txt", "\n".join(lines).encode())
    for lowercase in MODES:
        ours, hf = WordPieceTokenizer(path, lowercase=lowercase), BertWordPieceTokenizer(path, lowercase=lowercase)
        for first in range(len(lines)):
            ids = [first] + [(first * 7 + step) % len(lines) for step in range(len(lines))]
            assert ours.decode(ids) == hf.decode(ids), ids
