"""The Windows libraries: Debian source packages named by windows-deps.lock,
fetched from the machine's own mirrors, checked and built into a cache."""

import signal
import sys


def run(main) -> None:
    """Runs a command's MAIN; stopped by TERM as by Ctrl-C, so that the
    running build's processes go too."""
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
