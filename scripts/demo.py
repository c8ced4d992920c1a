"""A short tour of vellum_core: compress a text, count and round-trip it through the
built-in encodings of three models, then through each tokenizer whose vocabulary is found
in ../shared/vocab (or $VELLUM_VOCAB_DIR)."""

import os
import pathlib

import vellum_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB = pathlib.Path(os.environ.get("VELLUM_VOCAB_DIR", ROOT.parent / "shared" / "vocab"))

TEXT = (
    "Please note that, in order to ship the application as soon as possible, "
    "we must make sure that the requirements are met.\n\n\n"
    "By the way,   thank you for   the information about the library!"
)


def main() -> None:
    print(vellum_core.__doc__)
    compressor = vellum_core.Compressor()
    short = compressor.compress(TEXT)
    print("\ncompress:  ", repr(short))
    print("decompress:", repr(compressor.decompress(short)))

    print("\nbuilt-in encodings:", ", ".join(vellum_core.list_encoding_names()))
    for model in ["gpt-4o", "gpt-4", "text-davinci-003"]:
        enc = vellum_core.encoding_for_model(model)
        ids = enc.encode(TEXT)
        print(f"  {model} -> {enc.name}: {enc.count(TEXT)} tokens, {enc.count(short)} after compress;"
              f" first ids {ids[:6]}, round trip {enc.decode(ids) == TEXT}")

    print("\nno vocabulary loaded: words are numbered", vellum_core.BPETokenizer().encode("hello big world"))

    bpe_files = [
        ("r50k_base.tiktoken", vellum_core.BPETokenizer.from_tiktoken_file),
        ("cl100k_base.tiktoken", vellum_core.BPETokenizer.from_tiktoken_file),
        ("o200k_base.tiktoken", vellum_core.BPETokenizer.from_tiktoken_file),
        ("gpt2-tokenizer.json", vellum_core.BPETokenizer.from_hf_json),
    ]
    for name, load in bpe_files:
        path = VOCAB / name
        if not path.exists():
            print(f"\n{name}: not found in {VOCAB}, skipped")
            continue
        tokenizer = load(str(path))
        ids = tokenizer.encode(TEXT)
        print(f"\n{name}: {tokenizer.count(TEXT)} tokens, {tokenizer.count(short)} after compress")
        print("  first ids:", ids[:12], "| round trip:", tokenizer.decode(ids) == TEXT)

    wordpiece = VOCAB / "wordpiece-vocab.txt"
    if wordpiece.exists():
        tokenizer = vellum_core.WordPieceTokenizer(str(wordpiece))
        ids = tokenizer.encode("unaffable tokenizers are fun")
        print(f"\nwordpiece-vocab.txt: {ids} -> {tokenizer.decode(ids)!r}")
    else:
        print(f"\nwordpiece-vocab.txt: not found in {VOCAB}, skipped")


if __name__ == "__main__":
    main()
