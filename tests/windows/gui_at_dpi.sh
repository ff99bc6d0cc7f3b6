#!/usr/bin/env bash
# The window's tests under wine at one display scaling: a fresh prefix whose
# desktop has DPI dots per inch (96 is 100 %), then the staged test exe with
# the given test functions.  Runs inside in_x_server.sh.
# Usage: tests/windows/gui_at_dpi.sh DPI EXE [FUNCTION...]
set -euo pipefail
dpi=$1 exe=$2
shift 2
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
export WINEPREFIX=$work/wine
trap 'wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
"$top/scripts/wine-run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
"$top/scripts/wine-run" "$exe" "$@"
