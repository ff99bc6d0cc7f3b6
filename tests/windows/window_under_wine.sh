#!/usr/bin/env bash
# The Windows zip as a user meets it: unpacked into a folder, started under
# wine in a fresh prefix (in the X server of $DISPLAY), the remote proxy and
# one ss:// line typed in, started, a download through 127.0.0.1:8000 →
# ss-server → microsocks (user and password) → python3's http.server that
# must arrive intact, stopped, and the window closed: status 0.
# Usage: tests/windows/window_under_wine.sh ZIP [SCREENSHOT.png]
set -euo pipefail
zip=$(realpath "$1")
shot=${2:+$(realpath -m "$2")}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[[ -n ${DISPLAY:-} ]] || { echo "needs an X server in DISPLAY (tests/gui/in_x_server.sh)" >&2; exit 2; }

. "$here/fresh_prefix.sh"
. "$top/tests/gui/window_checks.sh"
step() { echo "$(date +%T) $*"; }

python3 -m zipfile -e "$zip" "$work/unpacked"
folder=$(echo "$work"/unpacked/*/)
[[ -f $folder/hollowgate.exe ]] || fail "no hollowgate.exe at the top of the zip's folder"

# The peers, all on loopback.
start_peers 5000000
ss=$(free_port); ss-server -s 127.0.0.1 -p "$ss" -k 'ss pw' -m chacha20-ietf-poly1305 >/dev/null 2>&1 & pids+=($!)
wait_port "$ss"
[[ -z $(listening) ]] || fail "port 8000 is taken before the test"

# A fresh prefix, made before the clock of the window starts; no offers to
# install .NET or a browser engine.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
step "making a wine prefix"
"$top/scripts/wine-run" wineboot -i >/dev/null 2>&1
wineserver -w 2>/dev/null || /usr/lib/wine/wineserver -w 2>/dev/null || true

step "starting hollowgate.exe from the unpacked folder"
started=$(date +%s.%N)
(cd "$folder" && exec "$top/scripts/wine-run" ./hollowgate.exe) >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
window=$(timeout 120 xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$' || true)
[[ -n $window ]] || { cat "$work/app.log" >&2; fail "no window titled \"Hollowgate [proxy stopped]\""; }
step "window $window: $(title "$window"), shown $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the start"

# Focus starts in the remote proxy's entry; Tab goes to the list, then to
# the button.
"$top/tests/gui/focus_window.sh" "$window" || fail "the window never took the focus"
sleep 1
xdotool key ctrl+a
xdotool type --delay 15 "127.0.0.1:$socks:alice:socks pw"
xdotool key Tab ctrl+a
xdotool type --delay 15 "ss://chacha20-ietf-poly1305:ss%20pw@127.0.0.1:$ss"
xdotool key Tab space
wait_title "$window" "Hollowgate [proxy started]" 30
step "started"
expect_loopback_only

curl -sS --max-time 60 --socks5-hostname 127.0.0.1:8000 -o "$work/out.bin" "http://127.0.0.1:$http/file.bin" ||
  fail "download through 127.0.0.1:8000 failed"
cmp -s "$work/file.bin" "$work/out.bin" || fail "the download arrived changed"
step "5,000,000 bytes arrived intact"

xdotool key space
wait_title "$window" "Hollowgate [proxy stopped]" 30
for _ in $(seq 300); do [[ -z $(listening) ]] && break; sleep 0.1; done
[[ -z $(listening) ]] || fail "port 8000 still bound after Stop"
step "stopped"

# The window as it is after a run, for the docs.
if [[ -n $shot ]]; then
  sleep 0.5
  /usr/bin/python3 "$top/scripts/grab_window.py" "$window" "$shot"
  step "wrote $shot"
fi

/usr/bin/python3 "$top/tests/gui/close_window.py" "$window"
status=0
for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "still running 30 s after its window was closed"
wait "$app" || status=$?
[[ $status -eq 0 ]] || { cat "$work/app.log" >&2; fail "exit status $status"; }
step "closed with status 0"
echo "1 passed, 0 failed"
