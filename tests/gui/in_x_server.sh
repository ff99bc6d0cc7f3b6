#!/usr/bin/env bash
# Runs a command with a private X server as its display; its status is the
# command's.  Usage: tests/gui/in_x_server.sh COMMAND [ARG...]
set -euo pipefail
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
cleanup() {
  # A wine prefix's server and desktop go before their display does.
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  kill $xvfb 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
status=0
"$@" || status=$?
exit $status
