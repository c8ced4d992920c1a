"""Texts beyond the shared samples for the SentencePiece-style models (tests/test_unigram.py,
tests/test_sentencepiece.py): characters no model knows, white space at the edges and in
runs, digits, text that NFKC changes, control and format characters, and pieces'
look-alikes."""

from samples import texts

EDGE_TEXTS = {
    "empty": "",
    "one-space": " ",
    "spaces": "   ",
    "only-whitespace": " \t\n \r\n  ",
    "leading-trailing": "   padded on both sides \t\n",
    "both-ends": "  both ends \t\n ",
    "space-runs": "a  b     c\t\t\td\n\n\ne \u3000 f",
    "crlf": "one\r\ntwo\r\n",
    "unknown-chars": "snow ☃☃ and ꙮ then 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 and \U0001F9EC",
    "unknown-chars-short": "snow ☃☃ ꙮ \U0001F9EC and 𝔘𝔫𝔦",
    "digits": "0 12 345 6789 3.14159 1,000,000 ١٢٣ ４５６",
    "digits-short": "0 12 345 6789 3.14159 ١٢٣ ４５６",
    "nfkc": "ﬁne ﬂow ｆｕｌｌｗｉｄｔｈ ＡＢＣ ① ㍻ ㌀ ½ Ⅻ ˚C ℌ ﬀ ｶﾞ ｱｲｳ",
    "nfkc-short": "ﬁne ﬂow ｆｕｌｌｗｉｄｔｈ ① ㍻ ½ ｶﾞ ™",
    "control-and-format": "a\x00b\x07c\u200bd\u200de\ufeff\x7f",
    "format-chars": "a\u00adb\u200bc\u200dd\ufeffe",
    "piece-lookalikes": "<s> </s> <unk> <0x41> ▁ ▁▁x",
    "combining": "e\u0301 a\u0308 n\u0303\u0323 \u0915\u094d\u0937",
    "combining-short": "e\u0301 a\u0308 x\u0301\u0302",
    "mon": "မြန်မာဘာသာ စကား ၁၂၃ ပြည်ထောင်စု",
    "lone-surrogate-free-emoji": "👨‍👩‍👧‍👦 🇩🇪 1️⃣ 👍🏽",
    # Clusters that join characters after a syllable or a letter: jamo after a syllable,
    # Thai vowels and tone marks, a ligature rule in the middle of a cluster.
    "clusters": "한국어 가각 각 각ᆨ 가ᅡ ภาษาไทย น้ำ ก่ำ aﬁ́ ｶﾞ́",
}


def all_texts(leave_out=()):
    found = dict(texts())
    found.update(EDGE_TEXTS)
    for name in leave_out:
        del found[name]
    return found
