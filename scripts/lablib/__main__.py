"""Entry point: `python3 scripts/lablib ARGS` or `python3 -m lablib ARGS`."""

import os
import sys

if not __package__:
    # run as a directory: the package is found beside it, not inside it
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from lablib.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
