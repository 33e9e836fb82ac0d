"""python3 -m corvane: the command-line tool."""

import sys

from .cli import main

sys.exit(main())
