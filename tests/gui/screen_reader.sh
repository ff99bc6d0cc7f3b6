#!/usr/bin/env bash
# A real accessibility client reads the running window: a D-Bus session with
# the AT-SPI bus, the program under the X server that in_x_server.sh gives,
# and read_controls.py asking for each control's role, name and description.
# Usage: tests/gui/screen_reader.sh PROGRAM
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
[[ -n ${DISPLAY:-} ]] || { echo "needs an X server in DISPLAY (tests/gui/in_x_server.sh)" >&2; exit 1; }
# Qt speaks AT-SPI when the session's accessibility bus says a reader is on.
exec dbus-run-session -- bash -c '
  set -euo pipefail
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null
  log=$(mktemp)
  "$1" >"$log" 2>&1 &
  app=$!
  trap "kill $app 2>/dev/null || true; wait $app 2>/dev/null || true; rm -f $log" EXIT
  # What the program said, when the reader did not find what it looked for.
  /usr/bin/python3 "$2/read_controls.py" "$(basename "$1")" || { tail -n 30 "$log" >&2; exit 1; }
' screen_reader "$program" "$here"
