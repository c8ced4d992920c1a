"""The `vellum` command: token counts of files and folders, and encoding and decoding
from the shell, on vellum_core's batch threads.

    vellum count [--encoding NAME | --model MODEL | --tokenizer FILE] [--json] [PATH ...]
    vellum encode [TEXT | --file PATH]
    vellum decode [ID ...]

The command lives beside the `vellum_core` extension as a package of its own, so that
the extension stays a single module."""

from .command import main

__all__ = ["main"]
