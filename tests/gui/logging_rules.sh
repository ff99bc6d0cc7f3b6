#!/usr/bin/env bash
# A qtlogging.ini in Qt's shared configuration folders (here
# $XDG_CONFIG_HOME/QtProject; on Windows C:\ProgramData\QtProject, where any
# user may create one) that turns every category's output on changes nothing
# the window prints: the program sets every rule itself, after the file's.
# The control: the same rules from the environment (QT_LOGGING_RULES, which
# Qt applies after the program's) do change it, so the output can show them.
# Usage: tests/gui/logging_rules.sh PROGRAM (in_x_server.sh gives it a display)
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/window_checks.sh"
[[ -n ${DISPLAY:-} ]] || fail "needs an X server in DISPLAY (tests/gui/in_x_server.sh)"

# run LOG: the window opened and closed, what it printed in LOG.
run() {
  local app window
  "$program" >"$1" 2>&1 &
  app=$!
  pids+=($app)
  window=$(timeout 30 xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$' || true)
  [[ -n $window ]] || { cat "$1" >&2; fail "no stopped window"; }
  sleep 0.5
  /usr/bin/python3 "$here/close_window.py" "$window"
  wait "$app" || fail "exit status $?"
}

mkdir -p "$work/config/QtProject"
printf '[Rules]\n*=true\n*.debug=true\nqt.*.debug=true\n' >"$work/config/QtProject/qtlogging.ini"

export XDG_CONFIG_HOME=$work/empty
run "$work/plain.log"
XDG_CONFIG_HOME=$work/config run "$work/planted.log"
QT_LOGGING_RULES='*.debug=true' run "$work/control.log"
echo "printed $(wc -l <"$work/plain.log") lines; $(wc -l <"$work/planted.log") with the file planted;" \
  "$(wc -l <"$work/control.log") with debug output on from the environment"
(($(wc -l <"$work/control.log") > $(wc -l <"$work/plain.log"))) ||
  fail "debug output switched on did not show: this test cannot see the file's effect"
diff <(sort -u "$work/plain.log") <(sort -u "$work/planted.log") >&2 ||
  fail "the planted qtlogging.ini changed what the window printed"
echo "1 passed, 0 failed"
