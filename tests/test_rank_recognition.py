"""from_tiktoken_file(pattern="auto") recognises rank files of other models by their
content and uses each model's own split rules and special tokens: tiktoken with the same
pat_str and special tokens is the peer."""

import shutil

import pytest

import samples
from conftest import SYNTHETIC_ASCII, vocab_path, write_tiktoken
from vellum_core import BPETokenizer

tiktoken = pytest.importorskip("tiktoken")

# The split rules as each project gives them to tiktoken.
LLAMA3_PATTERN = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
QWEN_PATTERN = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
WHISPER_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"

WHISPER_LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la "
    "mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be "
    "tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su"
).split()


def llama3_special_tokens():
    named = ["<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>", "<|reserved_special_token_1|>",
             "<|finetune_right_pad_id|>", "<|step_id|>", "<|start_header_id|>", "<|end_header_id|>", "<|eom_id|>",
             "<|eot_id|>", "<|python_tag|>", "<|image|>"]
    tokens = named + [f"<|reserved_special_token_{2 + i}|>" for i in range(256 - len(named))]
    return {token: 128000 + i for i, token in enumerate(tokens)}


def qwen_special_tokens():
    tokens = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"] + [f"<|extra_{i}|>" for i in range(205)]
    return {token: 151643 + i for i, token in enumerate(tokens)}


def whisper_special_tokens():
    tokens = [
        "<|endoftext|>", "<|startoftranscript|>", *[f"<|{code}|>" for code in WHISPER_LANGUAGES],
        "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>",
        *[f"<|{i * 0.02:.2f}|>" for i in range(1501)],
    ]
    return {token: 50257 + i for i, token in enumerate(tokens)}


MODELS = {
    # file in rank/: (name, pattern, special tokens)
    "llama-3.tokenizer.model": ("llama3", LLAMA3_PATTERN, llama3_special_tokens),
    "qwen.tiktoken": ("qwen", QWEN_PATTERN, qwen_special_tokens),
    "whisper-multilingual.tiktoken": ("whisper_multilingual", WHISPER_PATTERN, whisper_special_tokens),
}


@pytest.fixture(scope="module", params=sorted(MODELS))
def model(request, tmp_path_factory):
    """The model's file under a name that tells nothing, its tokenizer and its peer."""
    from tiktoken.load import load_tiktoken_bpe

    name, pattern, special_tokens = MODELS[request.param]
    path = tmp_path_factory.mktemp("rank") / "vocabulary.txt"
    shutil.copy(vocab_path(f"rank/{request.param}"), path)
    peer = tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(str(path)),
                             special_tokens=special_tokens())
    return name, BPETokenizer.from_tiktoken_file(str(path), pattern="auto"), peer


def test_recognised_files_match_their_models_tiktoken(model):
    name, ours, peer = model
    assert ours.name == name
    assert ours.special_tokens == peer._special_tokens
    specials = sorted(peer.special_tokens_set)[:: max(1, len(peer.special_tokens_set) // 20)]
    for label, text in dict(samples.texts(), synthetic=SYNTHETIC_ASCII).items():
        expected = peer.encode_ordinary(text)
        assert ours.encode(text) == expected, label
        assert ours.decode(expected) == text, label
        marked = specials[0].join([text[:200], *specials[1:], text[200:400]])
        assert ours.encode(marked, allowed_special="all") == peer.encode(marked, allowed_special="all"), label


def test_special_tokens_of_the_models():
    # A few ids as the models' own documentation gives them.
    llama = llama3_special_tokens()
    assert (llama["<|begin_of_text|>"], llama["<|eot_id|>"], llama["<|reserved_special_token_245|>"]) == (128000, 128009, 128255)
    whisper = whisper_special_tokens()
    assert (whisper["<|startoftranscript|>"], whisper["<|translate|>"], whisper["<|notimestamps|>"],
            whisper["<|0.00|>"], whisper["<|30.00|>"]) == (50258, 50358, 50363, 50364, 51864)
    assert qwen_special_tokens()["<|im_end|>"] == 151645


@pytest.mark.parametrize("name", ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"])
def test_openai_files_are_recognised_whatever_their_name(name, tmp_path):
    path = tmp_path / "tokens.tiktoken"
    shutil.copy(vocab_path(f"{name}.tiktoken"), path)
    auto = BPETokenizer.from_tiktoken_file(str(path), pattern="auto")
    preset = BPETokenizer.from_tiktoken_file(vocab_path(f"{name}.tiktoken"), pattern=name)
    assert auto.name == name
    assert auto.special_tokens == preset.special_tokens
    text = samples.HAND_MADE["contractions"] + samples.HAND_MADE["whitespace-runs"] + samples.HAND_MADE["digits"]
    assert auto.encode(text) == preset.encode(text)


def test_a_changed_file_is_not_recognised(tmp_path):
    original = vocab_path("rank/qwen.tiktoken")
    lines = open(original, "rb").read().split(b"\n")
    token, rank = lines[1000].split(b" ")
    lines[1000] = b"IQ== " + rank  # one token's bytes changed, same count of lines
    changed = tmp_path / "qwen.tiktoken"
    changed.write_bytes(b"\n".join(lines))
    with pytest.raises(ValueError, match="does not know this file's content and found no preset for its name qwen;"):
        BPETokenizer.from_tiktoken_file(str(changed), pattern="auto")
    # The file name still picks a preset when the content is not known.
    renamed = tmp_path / "cl100k_base.tiktoken"
    renamed.write_bytes(b"\n".join(lines))
    fallback = BPETokenizer.from_tiktoken_file(str(renamed), pattern="auto")
    assert fallback.name == "cl100k_base"
    assert fallback.special_tokens["<|endofprompt|>"] == 100276


def test_given_special_tokens_replace_the_recognised_ones(tmp_path):
    tokenizer = BPETokenizer.from_tiktoken_file(vocab_path("rank/qwen.tiktoken"), pattern="auto",
                                                special_tokens={"<|mine|>": 151643})
    assert tokenizer.name == "qwen"
    assert tokenizer.special_tokens == {"<|mine|>": 151643}
    assert tokenizer.encode("a<|mine|>", allowed_special="all")[-1] == 151643


def test_small_files_load_as_before(tmp_path):
    # Tiny files: nothing to recognise, and a token's bytes read whole stay within the file's.
    path = write_tiktoken(tmp_path / "gpt2.tiktoken", {b"H": 0, b"i": 1, b"Hi": 2})
    tokenizer = BPETokenizer.from_tiktoken_file(path, pattern="auto")
    assert tokenizer.name == "gpt2"
    assert tokenizer.encode("Hi") == [2]
