"""The built-in encodings: get_encoding and the model tables against tiktoken, with the
vocabularies linked into the module (nothing read, nothing downloaded), and pickling and
copying of what they return."""

import copy
import functools
import json
import multiprocessing
import os
import pickle
import subprocess
import sys

import pytest

import samples
import vellum_core
from conftest import SYNTHETIC_ASCII, vocab_path
from vellum_core import BPETokenizer

tiktoken = pytest.importorskip("tiktoken")

NAMES = ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"]
# The rank file each encoding's ranks come from; gpt2's are r50k_base's.
RANK_FILE = {
    "gpt2": "r50k_base",
    "r50k_base": "r50k_base",
    "p50k_base": "p50k_base",
    "p50k_edit": "p50k_base",
    "cl100k_base": "cl100k_base",
    "o200k_base": "o200k_base",
    "o200k_harmony": "o200k_base",
}


@functools.cache
def local_ranks(file_name):
    from tiktoken.load import load_tiktoken_bpe

    return load_tiktoken_bpe(vocab_path(f"{file_name}.tiktoken"))


@functools.cache
def peer(name):
    """tiktoken's own Encoding of `name`, exactly as its registry defines it (pattern,
    special tokens, n_vocab check), with the ranks of the local files instead of a
    download."""
    from tiktoken_ext import openai_public

    ranks = local_ranks(RANK_FILE[name])
    saved = openai_public.load_tiktoken_bpe, openai_public.data_gym_to_mergeable_bpe_ranks
    openai_public.load_tiktoken_bpe = lambda *args, **kwargs: ranks
    openai_public.data_gym_to_mergeable_bpe_ranks = lambda *args, **kwargs: ranks
    try:
        return tiktoken.Encoding(**openai_public.ENCODING_CONSTRUCTORS[name]())
    finally:
        openai_public.load_tiktoken_bpe, openai_public.data_gym_to_mergeable_bpe_ranks = saved


def ordinary(tokenizer, text):
    encode_ordinary = getattr(tokenizer, "encode_ordinary", tokenizer.encode)
    return encode_ordinary(text)


def with_specials(text, specials):
    """`text` cut into pieces with special tokens between them, some glued to words."""
    words = text.split(" ")
    out = []
    for i, word in enumerate(words):
        out.append(word)
        if i % 7 == 3:
            out.append(specials[i % len(specials)])
    return " ".join(out[:-1]) + specials[0] + out[-1]


def test_names_are_tiktokens():
    assert vellum_core.list_encoding_names() == NAMES
    assert sorted(NAMES) == sorted(tiktoken.list_encoding_names())


@pytest.mark.parametrize("name", NAMES)
def test_encoding_matches_tiktoken(name):
    enc, ours = peer(name), vellum_core.get_encoding(name)
    assert ours.name == name
    assert ours.special_tokens == enc._special_tokens
    # Named specials first, so that o200k_harmony's thousand reserved ones do not crowd
    # them out.
    specials = sorted(enc.special_tokens_set, key=lambda s: ("reserved" in s, s))[:24]
    texts = dict(samples.texts(), synthetic=SYNTHETIC_ASCII, long_run="a" * 3000 + " " * 3000 + "9" * 3000)
    for label, text in texts.items():
        expected = enc.encode_ordinary(text)
        assert ordinary(ours, text) == expected, label
        assert ours.count(text) == len(expected), label
        assert ours.decode(expected) == text, label
        marked = with_specials(text, specials)
        assert ours.encode(marked, allowed_special="all") == enc.encode(marked, allowed_special="all"), label
        assert ours.encode(marked) == enc.encode_ordinary(marked), label


def test_special_tokens_of_the_encodings_that_share_a_vocabulary():
    edit, base = vellum_core.get_encoding("p50k_edit"), vellum_core.get_encoding("p50k_base")
    assert edit.encode("<|fim_middle|>", allowed_special="all") == [50282]
    assert base.encode("<|fim_middle|>", allowed_special="all") == base.encode("<|fim_middle|>")
    harmony = vellum_core.get_encoding("o200k_harmony")
    assert harmony.encode("<|start|>user<|message|>hi<|end|>", allowed_special="all")[::2] == [200006, 200008, 200007]
    assert harmony.decode([200006, 201087]) == "<|start|><|reserved_201087|>"


def test_get_encoding_refuses_unknown_names():
    with pytest.raises(ValueError, match="Unknown encoding cl100k. The built-in encodings are gpt2, r50k_base"):
        vellum_core.get_encoding("cl100k")
    with pytest.raises(TypeError):
        vellum_core.get_encoding(None)


def test_get_encoding_returns_one_object_per_name():
    assert vellum_core.get_encoding("r50k_base") is vellum_core.get_encoding("r50k_base")
    assert vellum_core.get_encoding("gpt2") is not vellum_core.get_encoding("r50k_base")


def test_model_tables_map_as_tiktokens():
    from tiktoken.model import MODEL_PREFIX_TO_ENCODING, MODEL_TO_ENCODING

    models = list(MODEL_TO_ENCODING) + [prefix + "2099-01-01" for prefix in MODEL_PREFIX_TO_ENCODING]
    models += [prefix for prefix in MODEL_PREFIX_TO_ENCODING]  # a prefix alone is a prefix of itself
    for model in models:
        expected = tiktoken.encoding_name_for_model(model)
        assert vellum_core.encoding_name_for_model(model) == expected, model
        assert vellum_core.encoding_for_model(model) is vellum_core.get_encoding(expected), model
    for unknown in ["", "llama-3", "GPT-4", "gpt", "o2", "ft:gpt-3"]:
        with pytest.raises(KeyError):
            tiktoken.encoding_name_for_model(unknown)
        with pytest.raises(KeyError, match="Could not automatically map"):
            vellum_core.encoding_name_for_model(unknown)
        with pytest.raises(KeyError):
            vellum_core.encoding_for_model(unknown)


def test_name_of_other_tokenizers(tmp_path):
    assert BPETokenizer().name is None
    assert BPETokenizer.from_tiktoken_file(vocab_path("cl100k_base.tiktoken"), pattern="cl100k_base").name is None
    assert BPETokenizer.from_hf_json(vocab_path("gpt2-tokenizer.json")).name is None


NOTHING_READ = """
import json, sys, vellum_core
ids = {}
for name in vellum_core.list_encoding_names():
    enc = vellum_core.get_encoding(name)
    ids[name] = enc.encode(sys.argv[1], allowed_special="all")
print(json.dumps(ids))
"""


def test_encodings_need_no_files(tmp_path):
    # Every place a vocabulary could come from points at an empty folder, and the
    # process runs from one.
    empty = {var: tmp_path / var.lower() for var in ["HOME", "TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR", "VELLUM_VOCAB_DIR"]}
    for folder in empty.values():
        folder.mkdir()
    env = dict(os.environ, **{var: str(folder) for var, folder in empty.items()})
    env["PYTHONPATH"] = os.path.dirname(vellum_core.__file__)
    text = samples.HAND_MADE["emoji"] + samples.HAND_MADE["cjk"] + "<|endoftext|>"
    result = subprocess.run([sys.executable, "-c", NOTHING_READ, text], env=env, cwd=empty["HOME"],
                            capture_output=True, text=True, check=True)
    got = json.loads(result.stdout)
    assert got == {name: vellum_core.get_encoding(name).encode(text, allowed_special="all") for name in NAMES}
    assert all(not any(folder.iterdir()) for folder in empty.values())


# ---------------------------------------------------------------------------------------
# Pickling and copying


@pytest.mark.parametrize("name", ["gpt2", "p50k_edit", "o200k_harmony"])
def test_pickle_and_copy_give_the_encoding_back(name):
    enc = vellum_core.get_encoding(name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(enc, protocol=protocol)
        assert b"eval" not in data  # stored by the module's name for it, not an expression
        assert pickle.loads(data) is enc
    assert copy.copy(enc) is enc
    assert copy.deepcopy({"tokenizer": enc})["tokenizer"] is enc


def test_tokenizers_from_files_still_refuse_pickling():
    for tokenizer in [
        BPETokenizer(),
        BPETokenizer.from_tiktoken_file(vocab_path("o200k_base.tiktoken"), pattern="o200k_base"),
        # Named after the encoding it holds, but built from a file that need not exist
        # where it would be unpickled.
        BPETokenizer.from_tiktoken_file(vocab_path("o200k_base.tiktoken"), pattern="auto"),
    ]:
        for refuse in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match="cannot pickle 'vellum_core.BPETokenizer' object"):
                refuse(tokenizer)

    class Sub(BPETokenizer):
        pass

    with pytest.raises(TypeError, match="cannot pickle 'Sub' object"):
        pickle.dumps(Sub())


def encode_in_worker(job):
    tokenizer, text = job
    return tokenizer.name, tokenizer.encode(text, allowed_special="all"), tokenizer


def test_pickled_encodings_cross_spawned_processes():
    text = samples.HAND_MADE["emoji"] + " <|endoftext|> " + samples.HAND_MADE["devanagari"]
    jobs = [(vellum_core.get_encoding(name), text) for name in NAMES]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.map(encode_in_worker, jobs)
    for (tokenizer, _), (name, ids, back) in zip(jobs, results):
        assert name == tokenizer.name
        assert ids == tokenizer.encode(text, allowed_special="all")
        assert back is tokenizer  # and back again: the same encoding of this process


RACE = """
import concurrent.futures, vellum_core
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    got = list(pool.map(lambda _: vellum_core.get_encoding("cl100k_base"), range(32)))
print(len({id(enc) for enc in got}), got[0] is vellum_core.get_encoding("cl100k_base"))
"""


def test_threads_asking_at_once_get_one_object():
    # A fresh process, so that the first calls race to build it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vellum_core.__file__))
    result = subprocess.run([sys.executable, "-c", RACE], env=env, capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["1", "True"]


# ---------------------------------------------------------------------------------------
# tiktoken's whole surface, on every built-in encoding: the checks that
# test_tiktoken_surface.py makes on the rank files, run on get_encoding's tokenizers
# against tiktoken's registry encodings.

import test_tiktoken_surface as surface  # noqa: E402 (imported as a module: its tests are not collected here)

SURFACE_CHECKS = [
    surface.test_vocabulary_members,
    surface.test_encode_ordinary_and_its_batch,
    surface.test_decoders_of_bytes_and_offsets,
    surface.test_batch_decoders,
    surface.test_single_tokens_both_ways,
]


@pytest.mark.parametrize("check", SURFACE_CHECKS, ids=lambda check: check.__name__.removeprefix("test_"))
@pytest.mark.parametrize("name", NAMES)
def test_surface_matches_tiktoken(name, check):
    check((vellum_core.get_encoding(name), peer(name)))


@pytest.mark.parametrize("name", NAMES)
def test_key_errors_match_tiktoken(name):
    pair = (vellum_core.get_encoding(name), peer(name))
    for call in surface.test_key_errors_as_tiktoken_raises_them.pytestmark[0].args[1]:
        surface.test_key_errors_as_tiktoken_raises_them(pair, call)
