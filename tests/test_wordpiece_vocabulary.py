"""WordPieceTokenizer's vocabulary members and decode(skip_special_tokens=...) against
HF's BertWordPieceTokenizer on the real uncased BERT vocabulary, and their meaning
without the BERT pipeline on a small vocab.txt."""

import pytest

import samples
from conftest import vocab_path, write_bytes
from vellum_core import WordPieceTokenizer

tokenizers = pytest.importorskip("tokenizers")


@pytest.fixture(scope="module", params=[True, False], ids=["lowercase", "cased"])
def pair(request):
    path = vocab_path("wordpiece-vocab.txt")
    return (WordPieceTokenizer(path, lowercase=request.param),
            tokenizers.BertWordPieceTokenizer(path, lowercase=request.param))


def test_lookups_match_huggingface(pair):
    ours, theirs = pair
    assert ours.vocab_size == theirs.get_vocab_size()
    for token_id in list(range(0, 30_522, 7)) + [30_521, 30_522, 2**31]:
        assert ours.id_to_token(token_id) == theirs.id_to_token(token_id), token_id
    # HF refuses these with OverflowError; no token has them.
    assert ours.id_to_token(-1) is ours.id_to_token(2**40) is None
    for token in ["[CLS]", "[SEP]", "[MASK]", "[PAD]", "[UNK]", "the", "##ing", "unaffable", "", "日", "##日", "ZZZ"]:
        assert ours.token_to_id(token) == theirs.token_to_id(token), token
    assert ours.special_tokens == {t: theirs.token_to_id(t) for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]}


def test_decode_with_and_without_special_tokens_matches_huggingface(pair):
    ours, theirs = pair
    for text in list(samples.texts().values()) + ["[CLS] [MASK] hello [SEP] , don't stop .", "[PAD][PAD]"]:
        ids = theirs.encode(text).ids
        for skip in (True, False):
            assert ours.decode(ids, skip_special_tokens=skip) == theirs.decode(ids, skip_special_tokens=skip)
        assert ours.decode(ids) == theirs.decode(ids)


def test_without_the_pipeline(tmp_path):
    # Line 6 is empty; "[CLS]" is an ordinary token here: no special tokens are known.
    path = write_bytes(tmp_path / "vocab.txt", b"the\nun\n##aff\n##able\n##a\nhello\n\n,\n[CLS]\nthe\n")
    plain = WordPieceTokenizer(path)
    assert plain.special_tokens == {}
    assert plain.vocab_size == 8
    assert [plain.token_to_id(t) for t in ["the", "##aff", "[CLS]", "", "missing"]] == [9, 2, 8, None, None]
    assert [plain.id_to_token(i) for i in [0, 6, 9, 10, -1]] == ["the", None, "the", None, None]
    ids = [8, 1, 2, 3, 5]
    assert plain.decode(ids) == plain.decode(ids, skip_special_tokens=False) == "[CLS] unaffable hello"
    with pytest.raises(TypeError):
        plain.decode(ids, True)
