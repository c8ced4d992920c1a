"""`python -m vellum_cli`, the same as the `vellum` command."""

import sys

from .command import main

sys.exit(main())
