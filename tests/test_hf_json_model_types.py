"""BPETokenizer.from_hf_json and a tokenizer.json of another model type: refused with a
ValueError that names the type and where to go instead, except where the plain loader
(no pattern) reads the file's vocab and merges as it always has."""

import json

import pytest

from vellum_core import BPETokenizer

HINT = r"model; BPETokenizer reads BPE models only \(use vellum_core.Tokenizer.from_file\)"

MODELS = {
    "Unigram": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.5], ["b", -2.0]]},
    "WordPiece": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "a": 1, "##b": 2}},
    "WordLevel": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "a": 1, "b": 2}},
}


def write(tmp_path, model: dict) -> str:
    path = tmp_path / f"{model['type']}.json"
    path.write_text(json.dumps({"version": "1.0", "model": model, "pre_tokenizer": {"type": "Whitespace"}}))
    return str(path)


@pytest.mark.parametrize("pattern", ["auto", "cl100k_base", r"\S+"])
@pytest.mark.parametrize("model_type", sorted(MODELS))
def test_another_model_type_with_a_pattern_is_refused_by_name(tmp_path, model_type, pattern):
    path = write(tmp_path, MODELS[model_type])
    with pytest.raises(ValueError, match=f'tokenizer.json declares a "{model_type}" {HINT}'):
        BPETokenizer.from_hf_json(path, pattern=pattern)


def test_a_unigram_file_without_a_pattern_is_refused_by_name(tmp_path):
    # Its vocab is a list of [piece, score] pairs, which the loader cannot read as ids.
    with pytest.raises(ValueError, match=f'tokenizer.json declares a "Unigram" {HINT}'):
        BPETokenizer.from_hf_json(write(tmp_path, MODELS["Unigram"]))


@pytest.mark.parametrize("model_type", ["WordPiece", "WordLevel"])
def test_a_file_the_plain_loader_can_read_still_loads_without_a_pattern(tmp_path, model_type):
    # A token -> id vocab without merges: the plain loader reads it as it always has.
    tok = BPETokenizer.from_hf_json(write(tmp_path, MODELS[model_type]))
    assert tok.is_loaded()
    assert tok.decode([1]) == "a"


def test_an_undeclared_model_keeps_the_libraries_error(tmp_path):
    path = tmp_path / "untyped.json"
    path.write_text(json.dumps({"model": {"vocab": [["a", -1.0]]}}))
    with pytest.raises(RuntimeError, match="type must be number, but is array"):
        BPETokenizer.from_hf_json(str(path))
