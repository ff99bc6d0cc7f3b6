#!/usr/bin/env bash
# Runs a command with a private X server as its display; its status is the
# command's.  Usage: tests/gui/in_x_server.sh COMMAND [ARG...]
set -euo pipefail
work=$(mktemp -d)
xvfb=
stop_xvfb() {
  [[ -n $xvfb ]] || return 0
  kill "$xvfb" 2>/dev/null || true
  # Gone before the next test starts a server: one still closing down
  # unlinks the socket of a display a new server may already have taken.
  wait "$xvfb" 2>/dev/null || true
  xvfb=
}
cleanup() {
  # A wine prefix's server and desktop go before their display does.
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb() {
  : >"$work/display"
  # -noreset: by default the server resets when its last client leaves, and
  # refuses whoever connects meanwhile (a check, a helper, then the program).
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
  [[ -s $work/display ]] || return 1
  export DISPLAY=":$(cat "$work/display")"
  # The number comes once the server listens; a client must get in as well.
  xdotool getdisplaygeometry >/dev/null 2>&1
}
for attempt in 1 2 3; do
  start_xvfb && break
  echo "Xvfb ${DISPLAY:-} did not take a client (attempt $attempt):" >&2
  cat "$work/xvfb.log" >&2
  stop_xvfb
  ((attempt < 3)) || exit 1
done
status=0
"$@" || status=$?
if ((status != 0)); then
  kill -0 "$xvfb" 2>/dev/null || echo "Xvfb on $DISPLAY had exited" >&2
  if [[ -s $work/xvfb.log ]]; then echo "Xvfb said:" >&2; tail -n 20 "$work/xvfb.log" >&2; fi
fi
exit $status
