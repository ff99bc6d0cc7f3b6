#!/usr/bin/env bash
# The real program in a real X server (in_x_server.sh gives it one): the
# window appears stopped, the button starts the proxy on loopback port 8000,
# closing the window ends the process with status 0 and frees the port.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
. "$here/window_checks.sh"

[[ -n ${DISPLAY:-} ]] || fail "needs an X server in DISPLAY (tests/gui/in_x_server.sh)"

[[ -z $(listening) ]] || fail "port 8000 is taken before the test"

"$program" &
app=$!
pids+=($app)

window=$(xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$')
[[ -n $window ]] || fail "no stopped window"
echo "window $window: $(xdotool getwindowname "$window")"

# Focus the window; Tab twice reaches the button, space presses it.
"$here/focus_window.sh" "$window" || fail "the window never took the focus"
sleep 0.3
xdotool key Tab Tab space
wait_title "$window" "Hollowgate [proxy started]" 30
expect_loopback_only

/usr/bin/python3 "$here/close_window.py" "$window"
status=0
wait "$app" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status"
[[ -z $(listening) ]] || fail "port 8000 still bound after exit"
echo "1 passed, 0 failed"
