#!/usr/bin/env bash
# The real program in a real X server: the window appears stopped, the
# button starts the proxy on loopback port 8000, closing the window ends the
# process with status 0 and frees the port, with clients connected too.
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
fail() { echo "FAIL: $*" >&2; exit 1; }

# Xvfb picks a free display and tells us which.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

listening() { awk '$4 == "0A" && $2 ~ /:1F40$/ {print $2}' /proc/net/tcp /proc/net/tcp6; }
[[ -z $(listening) ]] || fail "port 8000 is taken before the test"

"$program" &
app=$!
pids+=($app)

window=$(xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$')
[[ -n $window ]] || fail "no stopped window"
echo "window $window: $(xdotool getwindowname "$window")"

# Focus the window; Tab twice reaches the button, space presses it.
xdotool windowfocus --sync "$window"
sleep 0.3
xdotool key Tab Tab space
for _ in $(seq 100); do [[ $(xdotool getwindowname "$window") == "Hollowgate [proxy started]" ]] && break; sleep 0.05; done
[[ $(xdotool getwindowname "$window") == "Hollowgate [proxy started]" ]] || fail "title did not change: $(xdotool getwindowname "$window")"

# Bound on loopback only: 127.0.0.1 and, where there is IPv6, ::1.
bound=$(listening | sort)
echo "listening: $bound"
[[ -n $bound ]] || fail "nothing listens on port 8000"
while read -r addr; do
  [[ $addr == 0100007F:1F40 || $addr == 00000000000000000000000001000000:1F40 ]] || fail "listens on $addr"
done <<<"$bound"

/usr/bin/python3 "$here/close_window.py" "$window"
status=0
wait "$app" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status"
[[ -z $(listening) ]] || fail "port 8000 still bound after exit"

# Closing the window with clients connected: idle ones, and ones whose
# CONNECT waits inside the dial (a loopback Shadowsocks server that takes
# the tunnel and never answers).  The process must end at once, with status
# 0, printing nothing, and free the port.  A few rounds: it is a race.
/usr/bin/python3 "$here/stalling_peers.py" server "$work/stall-port" "$work/stall-count" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/stall-port ]] && break; sleep 0.05; done
stall=$(cat "$work/stall-port")
# What the environment would make Qt and the leak checker say, so that
# anything printed is the program's own.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"
for round in 1 2 3; do
  rm -f "$work/stall-count"
  "$program" >"$work/app.out" 2>&1 &
  app=$!
  pids+=($app)
  window=$(xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$')
  xdotool windowfocus --sync "$window"
  sleep 0.3
  # Focus starts in the remote-proxy entry; Tab moves to the list, then the button.
  xdotool key ctrl+a
  xdotool type --delay 5 "127.0.0.1:1080:user:password"
  xdotool key Tab ctrl+a
  xdotool type --delay 5 "ss://aes-256-gcm:stall@127.0.0.1:$stall"
  xdotool key Tab space
  for _ in $(seq 100); do [[ $(xdotool getwindowname "$window") == "Hollowgate [proxy started]" ]] && break; sleep 0.05; done
  [[ $(xdotool getwindowname "$window") == "Hollowgate [proxy started]" ]] || fail "round $round: not started"

  /usr/bin/python3 "$here/stalling_peers.py" clients 10 10 &
  clients=$!
  pids+=($clients)
  for _ in $(seq 200); do [[ $(cat "$work/stall-count" 2>/dev/null || echo 0) -ge 10 ]] && break; sleep 0.05; done
  [[ $(cat "$work/stall-count" 2>/dev/null || echo 0) -ge 10 ]] || fail "round $round: the dials did not reach the server"

  /usr/bin/python3 "$here/close_window.py" "$window"
  for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$app" 2>/dev/null && fail "round $round: still running 10 s after the window closed"
  status=0
  wait "$app" || status=$?
  kill "$clients" 2>/dev/null || true
  [[ $status -eq 0 ]] || fail "round $round: exit status $status: $(cat "$work/app.out")"
  [[ ! -s $work/app.out ]] || fail "round $round: printed: $(cat "$work/app.out")"
  [[ -z $(listening) ]] || fail "round $round: port 8000 still bound after exit"
  echo "round $round: closed with 20 clients connected, exit status 0"
done
echo "1 passed, 0 failed"
