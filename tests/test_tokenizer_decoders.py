"""The decoders of vellum_core.Tokenizer held against HuggingFace tokenizers' decode on
small files: a vocabulary of token strings that each decoder rewrites, decoded in runs
that reach each rule (first and later tokens, partial and invalid byte sequences, the
tidying of WordPiece and CTC), with special tokens kept and skipped."""

import json
import random

import pytest

import vellum_core
from tokenizer_documents import both, document, word_level

TOKENS = [
    "[UNK]", "<s>", "hello", "##lo", "##", ".", "?", "!", ",", "'", "s", "n't", "'m", "do", "not", "'s", "'ve", "'re",
    "\u2581", "\u2581hello", "\u2581world", "a\u2581b", "\u2581\u2581x",
    "\u0120hello", "\u00c3\u00a9", "\u00c3", "\u00a9", "\u0120", "\u010a", "\u00e2\u0124\u00ac", "\u4e2d",
    "<0xE2>", "<0x82>", "<0xAC>", "<0xe2>", "<0x+A>", "<0xGG>", "<0x41>",
    "low</w>", "er</w>", "</w>", "a</w>b",
    "<pad>", "|", "h", "e", "l",
    " padded ", "  ", "xx  yy", "do not", "x ,y . z ? ! ' n't",
]

DECODERS = {
    "ByteLevel": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
    "Metaspace always": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
    "Metaspace first": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True},
    "Metaspace never": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": False},
    "ByteFallback": {"type": "ByteFallback"},
    "Fuse": {"type": "Fuse"},
    "Strip": {"type": "Strip", "content": " ", "start": 1, "stop": 2},
    "Strip more than there is": {"type": "Strip", "content": "x", "start": 9, "stop": 0},
    "Replace string": {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    "Replace regex": {"type": "Replace", "pattern": {"Regex": "\\s+|l+"}, "content": "_"},
    "WordPiece": {"type": "WordPiece", "prefix": "##", "cleanup": True},
    "WordPiece without cleanup": {"type": "WordPiece", "prefix": "##", "cleanup": False},
    "BPEDecoder": {"type": "BPEDecoder", "suffix": "</w>"},
    "CTC": {"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": True},
    "CTC without cleanup": {"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": False},
    # Llama 2's chain.
    "Sequence": {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
}


def ids(*tokens: str) -> list[int]:
    return [TOKENS.index(t) for t in tokens]


RUNS = [
    [],
    ids("hello"),
    ids("hello", "##lo", ".", "hello", "?", "s", "n't", "do", "not", "'", "s"),
    ids("hello", "'s", "'ve", "'re", "'m", "!", ",", "##", "do not", "x ,y . z ? ! ' n't"),
    ids("\u2581hello", "\u2581world", "a\u2581b", "\u2581"),
    ids("\u2581\u2581x", "\u2581hello"),
    ids("\u0120hello", "\u00c3\u00a9", "\u0120", "\u010a", "\u00e2\u0124\u00ac", "\u4e2d"),
    ids("\u00c3", "hello", "\u00a9", "\u00c3", "\u00a9"),
    ids("<0xE2>", "<0x82>", "<0xAC>", "hello", "<0xE2>", "<0x82>", "hello", "<0xe2>", "<0x+A>", "<0xGG>", "<0x41>"),
    ids("<0xE2>", "<0x82>"),
    ids("low</w>", "er</w>", "a</w>b", "</w>"),
    ids("h", "h", "<pad>", "e", "l", "l", "|", "l", "<pad>", "<pad>", "|", "|", "h", "do", "not"),
    ids(" padded ", "  ", "xx  yy", " padded "),
    ids("<s>", "hello", "<s>", "\u2581world", "<s>"),
]


@pytest.mark.parametrize("decoder", sorted(DECODERS))
def test_decoder_equals_peer(decoder):
    special = {"id": 1, "content": "<s>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
               "special": True}
    ours, peer = both(document(word_level(TOKENS), decoder=DECODERS[decoder], added_tokens=[special]))
    rng = random.Random(decoder)
    runs = RUNS + [[rng.randrange(len(TOKENS)) for _ in range(rng.randrange(1, 12))] for _ in range(200)]
    for run in runs:
        for skip in (True, False):
            try:
                expected = peer.decode(run, skip_special_tokens=skip)
            except BaseException as error:  # the peer's Strip panics where its cuts cross
                if isinstance(error, KeyboardInterrupt):
                    raise
                assert isinstance(ours.decode(run, skip_special_tokens=skip), str)
                continue
            assert ours.decode(run, skip_special_tokens=skip) == expected, [TOKENS[i] for i in run]
    safe = [run for run in RUNS if decoder != "Strip" or TOKENS.index("  ") not in run]
    assert ours.decode_batch(safe) == peer.decode_batch(safe)


@pytest.mark.parametrize(
    ("decoder", "named"),
    [
        ({"type": "Metaspace", "replacement": "ab"}, "decoder.replacement"),
        ({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "sometimes"}, "decoder.prepend_scheme"),
        ({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "add_prefix_space": False},
         "decoder.add_prefix_space"),
        ({"type": "Strip", "content": " ", "start": -1, "stop": 0}, "decoder.start"),
        ({"type": "Replace", "pattern": {"Regex": "("}, "content": ""}, "decoder.pattern.Regex"),
        ({"type": "Replace", "pattern": "x", "content": ""}, "decoder.pattern"),
        ({"type": "WordPiece", "prefix": 3, "cleanup": True}, "decoder.prefix"),
        ({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"kind": "Fuse"}]}, "decoder.decoders.1. without a type"),
        ({"type": "Sequence", "decoders": [{"type": "Nope"}, {"type": "AlsoNope"}]}, '"AlsoNope"'),
    ],
)
def test_malformed_decoder_is_a_value_error_naming_it(decoder, named):
    with pytest.raises(ValueError, match=named.replace("[", r"\[").replace("]", r"\]")):
        vellum_core.Tokenizer.from_str(json.dumps(document(word_level(TOKENS), decoder=decoder)))


def test_deeply_nested_sequence_is_refused():
    decoder = {"type": "Fuse"}
    for _ in range(200):
        decoder = {"type": "Sequence", "decoders": [decoder]}
    with pytest.raises(ValueError):
        vellum_core.Tokenizer.from_str(json.dumps(document(word_level(TOKENS), decoder=decoder)))
