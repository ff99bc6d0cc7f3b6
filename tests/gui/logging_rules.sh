#!/usr/bin/env bash
# A qtlogging.ini in Qt's shared configuration folders (here
# $XDG_CONFIG_HOME/QtProject; on Windows C:\ProgramData\QtProject, where any
# user may create one) that turns every category's output on changes nothing
# the window prints: the program sets every rule itself, where Qt applies
# them after the file's.  The control: the same file does change what the
# window's tests print (one case, QT_QPA_PLATFORM=offscreen), which set no
# rules, so the file is read and its rules can show.
# Usage: tests/gui/logging_rules.sh PROGRAM GUI_TESTS (in_x_server.sh gives a display)
set -euo pipefail
program=$1 gui_tests=$2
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
QT_QPA_PLATFORM=offscreen "$gui_tests" initialWindow >"$work/control-plain.log" 2>&1 || fail "the control failed"
XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen "$gui_tests" initialWindow >"$work/control-planted.log" 2>&1 ||
  fail "the control failed with the file planted"
echo "the window printed $(wc -l <"$work/plain.log") lines, $(wc -l <"$work/planted.log") with the file planted;" \
  "the control $(wc -l <"$work/control-plain.log"), $(wc -l <"$work/control-planted.log") with the file planted"
(($(wc -l <"$work/control-planted.log") > $(wc -l <"$work/control-plain.log"))) ||
  fail "the planted file changed nothing in the control: this test cannot see its effect"
diff <(sort -u "$work/plain.log") <(sort -u "$work/planted.log") >&2 ||
  fail "the planted qtlogging.ini changed what the window printed"
echo "1 passed, 0 failed"
