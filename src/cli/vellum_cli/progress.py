"""The progress bar of a count: on stderr, only when stderr is a terminal, only once the
work has taken a second, and only with tqdm installed (the `progress` extra). Without
a bar, messages go straight to stderr; with one, through it, so that they do not tear
it apart."""

from __future__ import annotations

import sys
from typing import Any

SHOW_AFTER_SECONDS = 1.0


class Progress:
    def __init__(self, total_bytes: int, enabled: bool) -> None:
        self._bar: Any = None
        if enabled and sys.stderr is not None and sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._bar = tqdm(
                total=total_bytes or None,  # standard input and pipes: no size known
                unit="B",
                unit_scale=True,
                unit_divisor=1024,
                delay=SHOW_AFTER_SECONDS,
                leave=False,
                file=sys.stderr,
                dynamic_ncols=True,
            )

    def update(self, done_bytes: int) -> None:
        if self._bar is not None:
            self._bar.update(done_bytes)

    def message(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        elif sys.stderr is not None:
            print(text, file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
