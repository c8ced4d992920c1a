"""The post-processors of vellum_core.Tokenizer (TemplateProcessing, BertProcessing,
RobertaProcessing, ByteLevel, Sequence) held against HuggingFace tokenizers on small
files: single inputs and pairs, with and without special tokens, and truncated with a
stride so that the overflowing windows are processed too."""

import json

import pytest

import vellum_core
from tokenizer_documents import assert_same_encoding, both, byte_level_bpe, document, whitespace_split, word_level

WORDS = ["[UNK]", "[CLS]", "[SEP]", "<s>", "</s>", "[gMASK]", "sop", "hello", "world", "how", "are", "you", "a", "b"]


def added(*contents: str) -> list[dict]:
    return [
        {"id": WORDS.index(c), "content": c, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True}
        for c in contents
    ]


def special(name: str, type_id: int = 0) -> dict:
    return {"SpecialToken": {"id": name, "type_id": type_id}}


def sequence(name: str, type_id: int = 0) -> dict:
    return {"Sequence": {"id": name, "type_id": type_id}}


def template_entry(name: str, *tokens: str) -> dict:
    return {"id": name, "ids": [WORDS.index(t) for t in tokens], "tokens": list(tokens)}


TEMPLATE = {
    "type": "TemplateProcessing",
    "single": [special("[CLS]"), sequence("A"), special("[SEP]")],
    "pair": [special("[CLS]"), sequence("A"), special("[SEP]"), sequence("B", 1), special("[SEP]", 1)],
    "special_tokens": {"[CLS]": template_entry("[CLS]", "[CLS]"), "[SEP]": template_entry("[SEP]", "[SEP]")},
}

# GLM-4's prefix: one special piece, two ids.
GLM_TEMPLATE = {
    "type": "TemplateProcessing",
    "single": [special("[gMASK]"), sequence("A")],
    "pair": [special("[gMASK]"), sequence("A"), sequence("B", 1), special("</s>", 1)],
    "special_tokens": {"[gMASK]": template_entry("[gMASK]", "[gMASK]", "sop"), "</s>": template_entry("</s>", "</s>")},
}

WORD_LEVEL_PROCESSORS = {
    "template": TEMPLATE,
    "template with two ids": GLM_TEMPLATE,
    "bert": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
    "roberta": {"type": "RobertaProcessing", "sep": ["</s>", 4], "cls": ["<s>", 3], "trim_offsets": True,
                "add_prefix_space": True},
    # Templates may leave a sequence out or repeat it; the length is then not the
    # sequences' plus the special tokens'.
    "template without its sequence": {
        "type": "TemplateProcessing", "single": [special("[CLS]")], "pair": [special("[CLS]"), sequence("B", 1)],
        "special_tokens": {"[CLS]": template_entry("[CLS]", "[CLS]")}},
    "template repeating its sequence": {
        "type": "TemplateProcessing", "single": [sequence("A"), special("[SEP]"), sequence("A")],
        "pair": [sequence("A"), sequence("B", 1), sequence("A")],
        "special_tokens": {"[SEP]": template_entry("[SEP]", "[SEP]")}},
    # Special tokens spelled otherwise than the vocabulary spells their ids.
    "template spelling its own tokens": {
        "type": "TemplateProcessing", "single": [special("[CLS]"), sequence("A"), special("[SEP]")],
        "pair": [special("[CLS]"), sequence("A"), special("[SEP]"), sequence("B", 1)],
        "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["<start>"]},
                           "[SEP]": {"id": "[SEP]", "ids": [2, 12], "tokens": ["[SEP]", "<a>"]}}},
    "sequence": {"type": "Sequence", "processors": [
        {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}, TEMPLATE]},
}

INPUTS = [("hello world", None), ("hello world how are you", "a b a b"), ("a [SEP] b", "hello"), ("", "you"), ("x", None)]


@pytest.mark.parametrize("processor", sorted(WORD_LEVEL_PROCESSORS))
def test_post_processor_equals_peer(processor):
    doc = document(word_level(WORDS), pre_tokenizer=whitespace_split(), added_tokens=added("[CLS]", "[SEP]", "<s>", "</s>"),
                   post_processor=WORD_LEVEL_PROCESSORS[processor])
    ours, peer = both(doc)
    for first, second in INPUTS:
        for add_special_tokens in (False, True):
            expected = peer.encode(first, second, add_special_tokens=add_special_tokens)
            assert_same_encoding(ours.encode(first, second, add_special_tokens=add_special_tokens), expected,
                                 (first, second, add_special_tokens))
            if second is None:
                assert ours.count(first, add_special_tokens=add_special_tokens) == len(expected.ids)
    # Truncation leaves room for what the post-processor adds, and each window gets it.
    for max_length, stride in [(7, 0), (8, 2), (9, 1)]:
        for direction in ("right", "left"):
            ours.enable_truncation(max_length, stride=stride, direction=direction)
            peer.enable_truncation(max_length, stride=stride, direction=direction)
            for first, second in INPUTS:
                for add_special_tokens in (False, True):
                    context = (first, second, max_length, stride, direction, add_special_tokens)
                    try:
                        expected = peer.encode(first, second, add_special_tokens=add_special_tokens)
                    except BaseException as error:  # the peer refuses (or panics on) a stride it cannot keep
                        if isinstance(error, KeyboardInterrupt):
                            raise
                        with pytest.raises(ValueError):
                            ours.encode(first, second, add_special_tokens=add_special_tokens)
                        continue
                    assert_same_encoding(ours.encode(first, second, add_special_tokens=add_special_tokens), expected,
                                         context)


def byte_level_with(pre_add_prefix_space: bool, post_processor: dict):
    # Runs of spaces merge, so that a first token can hold more than the one added space.
    model = byte_level_bpe(["\u0120 \u0120", "\u0120\u0120 \u0120", "\u0120 x", "\u0120 y", "a b"])
    pre = {"type": "ByteLevel", "add_prefix_space": pre_add_prefix_space, "trim_offsets": True, "use_regex": True}
    return both(document(model, pre_tokenizer=pre, post_processor=post_processor))


BYTE_LEVEL_TEXTS = [("Hello  world ", None), ("  leading and trailing  ", "\tpair  text\n"), (" a", " b"),
                    ("x \u3000 y\u00a0 z", None), ("   x", "    y"), ("ab  ab\t", "\n\n  ab")]


@pytest.mark.parametrize("pre_add_prefix_space", [False, True])
@pytest.mark.parametrize("trim_offsets", [False, True])
@pytest.mark.parametrize("add_prefix_space", [False, True])
@pytest.mark.parametrize("kind", ["RobertaProcessing", "ByteLevel"])
def test_trim_offsets_equals_peer(kind, add_prefix_space, trim_offsets, pre_add_prefix_space):
    processor = {"type": kind, "trim_offsets": trim_offsets, "add_prefix_space": add_prefix_space}
    if kind == "RobertaProcessing":
        processor.update(sep=["</s>", 2], cls=["<s>", 0])
    else:
        processor["use_regex"] = True
    ours, peer = byte_level_with(pre_add_prefix_space, processor)
    for first, second in BYTE_LEVEL_TEXTS:
        for add_special_tokens in (False, True):
            assert_same_encoding(ours.encode(first, second, add_special_tokens=add_special_tokens),
                                 peer.encode(first, second, add_special_tokens=add_special_tokens), (first, second))


@pytest.mark.parametrize(
    ("post_processor", "named"),
    [
        ({"type": "TemplateProcessing", "single": [special("[NOPE]"), sequence("A")], "pair": [sequence("A"), sequence("B")],
          "special_tokens": {}}, "[NOPE]"),
        ({"type": "TemplateProcessing", "single": [sequence("C")], "pair": [], "special_tokens": {}}, "Sequence.id"),
        ({"type": "TemplateProcessing", "single": [sequence("A")], "pair": [],
          "special_tokens": {"x": {"id": "x", "ids": [1, 2], "tokens": ["x"]}}}, "as many ids as tokens"),
        ({"type": "BertProcessing", "sep": "[SEP]", "cls": ["[CLS]", 1]}, "post_processor.sep"),
        ({"type": "RobertaProcessing", "trim_offsets": "yes"}, "post_processor.trim_offsets"),
        ({"type": "Sequence", "processors": {"type": "ByteLevel"}}, "post_processor.processors"),
    ],
)
def test_malformed_post_processor_is_a_value_error_naming_it(post_processor, named):
    doc = document(word_level(WORDS), pre_tokenizer=whitespace_split(), post_processor=post_processor)
    with pytest.raises(ValueError, match=named.replace("[", r"\[").replace("]", r"\]")):
        vellum_core.Tokenizer.from_str(json.dumps(doc))


def test_deeply_nested_sequence_is_refused():
    processor = {"type": "ByteLevel"}
    for _ in range(200):
        processor = {"type": "Sequence", "processors": [processor]}
    doc = document(word_level(WORDS), post_processor=processor)
    with pytest.raises(ValueError):
        vellum_core.Tokenizer.from_str(json.dumps(doc))
