"""The compressor's rules written the way a Python user would write them, as the peer that
`vellum_core.Compressor` is measured against.

Compiled patterns and `str.replace` are the idiomatic tools; `str.replace` replaces every
occurrence from left to right without re-reading what it inserted, which is the rule the
native class follows too, so `compress` gives the same text. `decompress` differs where
one expansion inserts another entry's short form: later entries here expand it again
(" about " -> " with respect in order to "), while the native class leaves text that the
same call inserted alone (" about " -> " with respect to ").
"""

import re

PHRASES = (
    (" for your information ", " FYI "),
    (" as soon as possible ", " ASAP "),
    (" by the way ", " BTW "),
    (" with respect to ", " about "),
    (" in addition to ", " plus "),
    (" in addition, ", " also, "),
    (" please note that ", " note: "),
    (" thank you for ", " thanks for "),
    (" application development ", " app dev "),
    (" the application ", " the app "),
    (" software development ", " software dev "),
    (" the requirements ", " the reqs "),
    (" the reference ", " the ref "),
    (" the information ", " the info "),
    (" the library ", " the lib "),
    (" the libraries ", " the libs "),
    (" as well as ", " and "),
    (" in order to ", " to "),
    (" make sure that ", " ensure "),
    (" in the event that ", " if "),
    (" at this point in time ", " now "),
    (" due to the fact that ", " because "),
    (" a large number of ", " many "),
)
EXPANSIONS = tuple((short, full) for full, short in PHRASES)

_BLANKS = re.compile(r"[ \t]+")
_LINE_BREAKS = re.compile(r"[\r\n]+")


def compress(text: str) -> str:
    if not text:
        return ""
    result = _LINE_BREAKS.sub("\n", _BLANKS.sub(" ", " " + text + " "))
    for full, short in PHRASES:
        result = result.replace(full, short)
    return result.strip(" \t\n\r")


def decompress(text: str) -> str:
    result = text
    for short, full in EXPANSIONS:
        result = result.replace(short, full)
    return result
