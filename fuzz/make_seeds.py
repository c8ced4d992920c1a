"""Writes the seed corpora of the fuzz targets into a directory, one folder per target.

Real vocabularies (when the shared vocabulary folder is there) are cut to small
prefixes, so that every seed stays a few kilobytes and the runs stay fast; the rest are
small hand-made cases. Nothing here is committed: seeds are made afresh on each run.
"""

import base64
import json
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB_DIR = pathlib.Path(os.environ.get("VELLUM_VOCAB_DIR", ROOT.parent / "shared" / "vocab"))


def write(directory: pathlib.Path, name: str, data: bytes) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def head_lines(path: pathlib.Path, count: int) -> bytes:
    with path.open("rb") as f:
        return b"".join(f.readline() for _ in range(count))


def small_tokenizer_json(path: pathlib.Path, entries: int) -> bytes:
    document = json.loads(path.read_bytes())
    model = document["model"]
    vocab = dict(list(model["vocab"].items())[:entries])
    small = {
        "pre_tokenizer": document.get("pre_tokenizer"),
        "decoder": document.get("decoder"),
        "model": {"type": "BPE", "vocab": vocab, "merges": model["merges"][:entries]},
    }
    return json.dumps(small, ensure_ascii=False).encode()


TEXTS = [
    b"Hello world, it's a test.",
    b"they're here; I'M not. ''s",
    b"snake_case and __dunder__ names",
    b"price: $100 \t\n\n  x   ",
    "caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \U0001f600".encode(),
    b"unaffable hello, ##aff",
    b"for your information the report as soon as possible",
    b"as  soon\tas possible\r\n\r\nin addition to the library, in addition, thank you for",
    b"plus also, note: many now about to if",
    b"\x00\xff\xc3\x28 \x80",
]


def protobuf_fields(data: bytes):
    """The top-level fields of a protobuf message: (tag byte, whole field bytes)."""
    pos = 0
    while pos < len(data):
        start, tag = pos, data[pos]
        pos += 1
        wire = tag & 7
        if wire == 0:
            while data[pos] & 0x80:
                pos += 1
            pos += 1
        elif wire == 5:
            pos += 4
        else:
            length = shift = 0
            while True:
                byte = data[pos]
                pos += 1
                length |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            pos += length
        yield tag, data[start:pos]


def small_model(pieces: list[bytes], rest: bytes = b"") -> bytes:
    return b"".join(b"\x0a" + bytes([len(p)]) + p for p in pieces) + rest


def first_pieces(path: pathlib.Path, count: int) -> bytes:
    """A .model cut to its first pieces and its trainer config, without the large charsmap."""
    kept, pieces = [], 0
    for tag, whole in protobuf_fields(path.read_bytes()):
        if tag == 0x0A:
            pieces += 1
            if pieces <= count:
                kept.append(whole)
        elif tag == 0x12:
            kept.append(whole)
    return b"".join(kept)


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    for target in ("fuzz_bpe", "fuzz_wordpiece", "fuzz_compressor"):
        for i, text in enumerate(TEXTS):
            # The text targets read their first byte as the fixture number.
            prefix = b"" if target == "fuzz_compressor" else bytes([i])
            write(out / target, f"text{i}", prefix + text)
    # The split target's first byte picks the rule set; texts past one 64-byte window.
    for rules in range(3):
        for i, text in enumerate(TEXTS):
            write(out / "fuzz_split", f"rules{rules}_text{i}", bytes([rules]) + (text * (1 + 130 // (len(text) + 1)))[:400])

    tiktoken = out / "fuzz_tiktoken_loader"
    write(tiktoken, "edges", b"SGk= 5\nIQ== 7\nSGk 9\nSGk= extra 3\n 9\nYQ== +4\r\nYg== -3\n\nYw==\t1\nZA== 12abc")
    write(tiktoken, "bytes", "\n".join(f"{base64.b64encode(bytes([b])).decode()} {b}" for b in range(256)).encode())
    wordpiece = out / "fuzz_wordpiece_loader"
    write(wordpiece, "example", b"the\nun\n##aff\n##able\n##a\nhello\n\n,\n##\n###\r\n")
    hf_json = out / "fuzz_hf_json_loader"
    write(hf_json, "small", json.dumps({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b", "xyz", "b c"]}}).encode())
    write(hf_json, "pairs", json.dumps({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"]]}}).encode())
    write(hf_json, "byte_level", json.dumps({"pre_tokenizer": {"type": "ByteLevel"},
                                             "model": {"vocab": {"\u0120": 0, "a": 1, "\u0120a": 2}, "merges": ["\u0120 a"]}}).encode())
    pipeline = out / "fuzz_tokenizer_json_loader"
    vocab = {"a": 0, "b": 1, "ab": 2, "\u2581": 3, "\u2581a": 4, "<s>": 5, "[UNK]": 6, "<0x41>": 7}
    stages = {
        "metaspace": {"pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True},
                      "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True}},
        "normalizers": {"normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
            {"type": "Prepend", "prepend": "\u2581"}, {"type": "Strip", "strip_left": True, "strip_right": False}]}},
        "splits": {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"String": "b"}, "behavior": "MergedWithNext", "invert": True},
            {"type": "Punctuation", "behavior": "Contiguous"}, {"type": "Digits", "individual_digits": True},
            {"type": "WhitespaceSplit"}, {"type": "UnicodeScripts"}]}},
        "template": {"post_processor": {"type": "TemplateProcessing",
                                        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                                        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                                        "special_tokens": {"<s>": {"id": "<s>", "ids": [5], "tokens": ["<s>"]}}},
                     "truncation": {"max_length": 4, "stride": 1, "strategy": "LongestFirst", "direction": "Left"},
                     "padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 6,
                                 "pad_type_id": 0, "pad_token": "[UNK]"}},
    }
    for name, members in stages.items():
        document = {"added_tokens": [{"id": 5, "content": "<s>", "special": True, "lstrip": True, "rstrip": False,
                                      "single_word": False, "normalized": False}],
                    "model": {"type": "BPE", "vocab": vocab, "merges": ["a b", "\u2581 a"], "unk_token": "[UNK]",
                              "byte_fallback": True, "fuse_unk": True},
                    **members}
        write(pipeline, name, json.dumps(document).encode() + b"\0ab a<s>b A \xff\xc3 12")

    sentencepiece = out / "fuzz_sentencepiece_loader"
    write(sentencepiece, "minimal", b"\x00" + small_model([b"\x0a\x05<unk>\x18\x02", b"\x0a\x01a", b"\x0a\x02ab\x15\x00\x00\x80\xbf"]))
    write(sentencepiece, "charsmap", b"\x01\x08\x00\x00\x00" + bytes([0, 2, 0, 0, 0x61, 0x01, 0, 0]) + b"xy\x00z\x00")

    if not VOCAB_DIR.is_dir():
        print(f"make_seeds: {VOCAB_DIR} is absent; real-vocabulary seeds skipped", file=sys.stderr)
        return
    for name in ("r50k_base", "cl100k_base", "o200k_base"):
        path = VOCAB_DIR / f"{name}.tiktoken"
        if path.exists():
            write(tiktoken, f"{name}-40", head_lines(path, 40))
            write(tiktoken, f"{name}-300", head_lines(path, 300))
            write(tiktoken, f"{name}-tail", path.read_bytes()[-2048:])
    path = VOCAB_DIR / "wordpiece-vocab.txt"
    if path.exists():
        write(wordpiece, "bert-300", head_lines(path, 300))
        write(wordpiece, "bert-middle", path.read_bytes()[100_000:102_048])
    for name in ("gpt2-tokenizer.json", "gpt2-tokenizer-pairs.json"):
        path = VOCAB_DIR / name
        if path.exists():
            write(hf_json, f"{name}-60", small_tokenizer_json(path, 60))
            write(hf_json, f"{name}-300", small_tokenizer_json(path, 300))
            write(hf_json, f"{name}-prefix", path.read_bytes()[:2048])
            write(pipeline, f"{name}-60", small_tokenizer_json(path, 60))
    for name in ("botchan_en_unigram_1000.model", "botchan_en_bpe_1000.model", "llama-2.model"):
        path = VOCAB_DIR / "sentencepiece" / name
        if path.exists():
            write(sentencepiece, f"{name}-300", b"\x00" + first_pieces(path, 300))
            write(sentencepiece, f"{name}-charsmap-head", b"\x01" + path.read_bytes()[-4096:])


if __name__ == "__main__":
    main()
