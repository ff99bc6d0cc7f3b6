"""python3 scripts/windeps [--qt] [OUT_DIR]: builds the Windows libraries
windows-deps.lock names into the cache (see README.md)."""
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from windeps.build import main  # noqa: E402

if __name__ == "__main__":
    # Stopped by TERM as by Ctrl-C: the running build's processes go too.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
