"""Times one first call of get_encoding(name) in a fresh process and prints the seconds
as JSON: vellum_core's built-in encoding, or tiktoken's from its cache (which the
caller fills beforehand, so nothing is downloaded).

    python encoding_load_probe.py ours|tiktoken NAME
"""

import json
import sys
import time


def main() -> None:
    side, name = sys.argv[1], sys.argv[2]
    if side == "ours":
        import vellum_core as library
    else:
        import tiktoken as library
    start = time.perf_counter()
    library.get_encoding(name)
    print(json.dumps({"seconds": time.perf_counter() - start}))


if __name__ == "__main__":
    main()
