"""Real and hand-made texts of every kind that the Unicode-aware splitters must agree
with their peers on: prose, source code, CR LF text, whitespace runs, several scripts,
emoji sequences and combining marks."""

import functools

import corpus

# A few KiB of each real corpus keeps a parity run quick while still covering thousands
# of words.
REAL_SAMPLE_BYTES = 6000

HAND_MADE = {
    "crlf": "first line\r\nsecond line\r\n\r\n\tindented\r\n  \r\nlast\r\n",
    "whitespace-runs": "a  b   c\t\td\n\n\ne \t \n f     \n\n   \t\t  x\x0b\x0cy \n",
    "trailing-whitespace": "words then spaces   \n\n  ",
    "digits": "1 22 333 4444 55555 666666 7777777 3.14159 1,000,000 2024-01-02 ١٢٣٤٥ ¼½",
    "contractions": "it's IT'S they're WE'VE I'm you'll HE'D don't o'clock 'ss",
    "cjk": "東京は日本の首都です。北京是中国的首都。서울은 한국의 수도입니다。",
    "cyrillic": "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ мир",
    "arabic": "السلام عليكم ورحمة الله وبركاته، كيف حالك اليوم؟ ١٢٣",
    "devanagari": "नमस्ते दुनिया, यह एक परीक्षण वाक्य है। संख्या ४५६",
    "greek": "Ξεσκεπάζω τὴν ψυχοφθόρα βδελυγμία. ΚΑΛΗΜΈΡΑ κόσμε",
    "emoji": "family 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 skin 👍🏽 keycap 1️⃣ heart ❤️ done",
    "combining": "e\u0301te\u0301 n\u0303 a\u030a Z\u0351\u0352\u0353algo cafe\u0301 q\u0307\u0323",
    "unicode-spaces": "a\u0085b\u00a0c\u2028d\u2029e\u3000f\u1680g\u202fh \u2003 i\u200bj",
    "mixed-case": "HTTPServer camelCaseWord XMLHttpRequest ÀÉÎõü ǅungla",
}


@functools.cache
def texts() -> dict[str, str]:
    """Every sample by name: the hand-made ones and a slice of each real corpus."""
    found = dict(HAND_MADE)
    found["english"] = corpus.english_prose().sized(REAL_SAMPLE_BYTES)
    found["code"] = corpus.source_code().sized(REAL_SAMPLE_BYTES)
    found["non-english"] = corpus.non_english(REAL_SAMPLE_BYTES // len(corpus.LANGUAGES)).sized(REAL_SAMPLE_BYTES)
    return found


NAMES = sorted([*HAND_MADE, "english", "code", "non-english"])
