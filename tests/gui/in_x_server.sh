#!/usr/bin/env bash
# Runs a command with a private X server as its display; its status is the
# command's.  Usage: tests/gui/in_x_server.sh COMMAND [ARG...]
set -euo pipefail
work=$(mktemp -d)
# -noreset: by default the server resets when its last client leaves and
# refuses whoever connects meanwhile (a helper that looked, then the program).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
  # A wine prefix's server and desktop go before their display does.
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  # The server goes with the test, not after it.
  kill $xvfb 2>/dev/null || true
  wait $xvfb 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The bound only stops a hang; Xvfb starts slowly on a loaded machine.
for _ in $(seq 600); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
status=0
"$@" || status=$?
if ((status != 0)); then
  kill -0 $xvfb 2>/dev/null || echo "Xvfb on $DISPLAY had exited" >&2
  if [[ -s $work/xvfb.log ]]; then echo "Xvfb said:" >&2; tail -n 20 "$work/xvfb.log" >&2; fi
fi
exit $status
