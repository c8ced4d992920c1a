"""Compressor: whitespace folding, the phrase table in both directions, and byte handling."""

import random

import pytest

# The plain Python rules the benchmarks measure against: the table, (full phrase,
# abbreviation) in the order the entries are applied, and compress written plainly.
from plain_compressor import PHRASES as TABLE
from plain_compressor import compress as reference_compress
from vellum_core import Compressor


def reference_decompress(text: str) -> str:
    """Entry by entry, left to right; a match may not touch the inner bytes of an expansion
    made earlier in the same call, only its framing spaces."""
    protected = [False] * len(text)
    for full, abbreviation in TABLE:
        pos = 0
        while (hit := text.find(abbreviation, pos)) != -1:
            end = hit + len(abbreviation)
            if any(protected[hit:end]):
                pos = hit + 1
                continue
            text = text[:hit] + full + text[end:]
            protected[hit:end] = [False] + [True] * (len(full) - 2) + [False]
            pos = hit + len(full)
    return text


@pytest.fixture(scope="module")
def compressor():
    return Compressor()


@pytest.mark.parametrize("full, abbreviation", TABLE)
def test_each_entry_both_ways(compressor, full, abbreviation):
    assert compressor.compress("x" + full + "y") == "x" + abbreviation + "y"
    assert compressor.decompress("x" + abbreviation + "y") == "x" + full + "y"
    # Without a space on both sides nothing matches.
    assert compressor.compress(full.strip() + ".") == full.strip() + "."
    assert compressor.decompress(abbreviation.strip()) == abbreviation.strip()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("  \t\r\n ", ""),
        ("\n\n", ""),
        ("for your information the report", "FYI the report"),
        ("As soon as possible", "As soon as possible"),
        ("as soon as possible", "ASAP"),
        ("as soon as possible.", "as soon as possible."),
        ("as  soon\tas possible", "ASAP"),
        ("as soon\nas possible", "as soon\nas possible"),
        ("as soon\r\nas possible", "as soon\nas possible"),
        (" thank you for your ", "thanks for your"),
        # Two occurrences of one phrase share a space: only the first is replaced.
        ("as well as as well as x", "and as well as x"),
        # Different entries may share one.
        ("as well as in order to", "and to"),
        ("x the libraries y the library z", "x the libs y the lib z"),
        ("the libraries", "the libs"),
        # A line break with spaces around it keeps them, and a phrase still matches there.
        ("a \n b", "a \n b"),
        ("\n as well as \n", "and"),
        ("x \n as well as \n y", "x \n and \n y"),
        ("a\n\n\nb", "a\nb"),
        ("a\r\nb", "a\nb"),
        ("a\n\r\r\n\rb", "a\nb"),
        ("a \t \t b", "a b"),
        ("a\t\tb", "a b"),
        ("\t\tbtw by the way \r\n", "btw BTW"),
        # Only space, tab, CR and LF are whitespace here.
        ("a\x0bb\x0cc", "a\x0bb\x0cc"),
        ("a\u00a0as well as\u00a0b", "a\u00a0as well as\u00a0b"),
        ("a\u3000 \u3000b", "a\u3000 \u3000b"),
        ("\x0b as well as \x0c", "\x0b and \x0c"),
        ("café as well as naïve", "café and naïve"),
        ("日本 in order to 語", "日本 to 語"),
    ],
)
def test_compress(compressor, text, expected):
    assert compressor.compress(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("  \t\r\n ", "  \t\r\n "),
        ("FYI the report", "FYI the report"),
        # An expansion is not searched again by later entries of the same call...
        (" about ", " with respect to "),
        (" plus ", " in addition to "),
        ("x plus about y", "x in addition to with respect to y"),
        # ...but a " to " that was in the input is.
        ("with respect to it", "with respect in order to it"),
        # The framing spaces of an expansion may serve a later entry's match.
        ("x about to y", "x with respect to in order to y"),
        ("x to about y", "x in order to with respect to y"),
        ("plus also, note: many now", "plus in addition, please note that a large number of now"),
        (
            "I think about it now and if you go to the lib",
            "I think with respect to it at this point in time as well as in the event that you go in order to the lib",
        ),
        # Within one entry the closing space is not reused.
        ("x about about y", "x with respect to about y"),
        ("x to to y", "x in order to to y"),
        (" because ", " due to the fact that "),
        ("x the libs y the lib z", "x the libraries y the library z"),
        ("x the app dev y", "x the application development y"),
        ("x software dev y", "x software development y"),
        # No whitespace pass: tabs do not count as spaces, doubled spaces stay.
        ("a\tand\tb", "a\tand\tb"),
        ("a  and  b", "a  as well as  b"),
        ("a \n and\n", "a \n and\n"),
        ("é and ü", "é as well as ü"),
    ],
)
def test_decompress(compressor, text, expected):
    assert compressor.decompress(text) == expected


def test_round_trip_of_table_words(compressor):
    text = "x the libraries y the library z"
    assert compressor.decompress(compressor.compress(text)) == text


def test_bytes_pass_through(compressor):
    assert compressor.compress(b"a\x00 as well as \xc3\xa9\xe2\x80\xa8") == "a\x00 and \u00e9\u2028"
    assert compressor.decompress(bytearray(b"\xf0\x9f\x98\x80 and \x00")) == "\U0001f600 as well as \x00"
    # Bytes that are not UTF-8 go through unchanged; only turning the result into str fails.
    with pytest.raises(UnicodeDecodeError) as compressed:
        compressor.compress(b"\xff  as well as\t\xfe")
    assert compressed.value.object == b"\xff and \xfe"
    with pytest.raises(UnicodeDecodeError) as expanded:
        compressor.decompress(b"\x80 about \xc3")
    assert expanded.value.object == b"\x80 with respect to \xc3"


WORDS = sorted({word for pair in TABLE for phrase in pair for word in phrase.split()}) + [
    "x", "As", "café", "日本", "\u00a0", "\x0b", "\U0001f600", "libs", "to,",
]
SEPARATORS = [" "] * 12 + ["  ", "\t", " \t ", "\n", "\r\n", " \n ", "\n\n", "\r"]


def random_text(rng: random.Random) -> str:
    pieces = []
    for _ in range(rng.randrange(0, 40)):
        if rng.random() < 0.15:
            pieces.append(rng.choice(rng.choice(TABLE)).strip())
        else:
            pieces.append(rng.choice(WORDS))
        pieces.append(rng.choice(SEPARATORS))
    if pieces and rng.random() < 0.5:
        pieces.pop()
    return "".join(pieces)


@pytest.mark.parametrize("seed", range(4))
def test_random_texts_match_reference(compressor, seed):
    rng = random.Random(seed)
    for _ in range(1000):
        text = random_text(rng)
        compressed = compressor.compress(text)
        assert compressed == reference_compress(text), repr(text)
        assert compressor.decompress(text) == reference_decompress(text), repr(text)
        assert compressor.decompress(compressed) == reference_decompress(compressed), repr(compressed)


@pytest.mark.parametrize(
    "unit",
    [
        " as well as", " about to", "\t in order to", " plus also, note:", " the libraries the library", "é to",
        "word \n", "ab  ", "x\n\n", "abc\t", "a\r\n",
    ],
)
@pytest.mark.parametrize("repeat", [1, 7, 31, 33, 200])
def test_long_repeated_texts_match_reference(compressor, unit, repeat):
    # Lengths around and past one vector block, matches at every offset within a block.
    text = unit * repeat + " x"
    assert compressor.compress(text) == reference_compress(text)
    assert compressor.decompress(text) == reference_decompress(text)


@pytest.mark.parametrize("blank", [" ", "  ", "\t", " \t", "\n", "\n\n", "\r", "\r\n", " \n "])
def test_whitespace_at_every_offset_matches_reference(compressor, blank):
    # Runs that start, end or straddle anywhere within and across 32-byte blocks.
    for offset in range(70):
        for tail in ("b" * 40, " " + "b" * 40, "\n" + "b" * 40):
            text = "a" * offset + blank + tail
            assert compressor.compress(text) == reference_compress(text), repr(text)
