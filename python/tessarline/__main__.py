"""``python -m tessarline``: the same command as ``tessarline``."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
