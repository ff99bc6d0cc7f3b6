# Sourced by the scripts that run a Windows exe under wine beside native
# peers: a work folder with a fresh wine prefix in it, the peers' pids
# stopped and the prefix's wineserver ended on exit, and loopback ports.
work=$(mktemp -d)
export WINEPREFIX=$work/wine
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# The far end for the headless exe: a file of BYTES random bytes served by
# python3's http.server, and microsocks with a user and password.  Sets
# `http` and `socks`.
start_peers() {
  head -c "$1" /dev/urandom >"$work/file.bin"
  http=$(free_port); python3 -m http.server "$http" --bind 127.0.0.1 -d "$work" >/dev/null 2>&1 & pids+=($!)
  socks=$(free_port); microsocks -i 127.0.0.1 -p "$socks" -u alice -P 'socks pw' >/dev/null 2>&1 & pids+=($!)
  wait_port "$http"; wait_port "$socks"
}

# fetch_through EXE METHOD: hollowgate-headless.exe EXE, run under wine from
# its own folder, serves curl through ss-server with METHOD and the peers of
# start_peers; succeeds when the file arrives intact, else prints the
# program's log and fails.
fetch_through() {
  local exe=$1 method=$2 ss port pid ssPid ok=0
  ss=$(free_port); ss-server -s 127.0.0.1 -p "$ss" -k 'ss pw' -m "$method" >/dev/null 2>&1 & ssPid=$!
  wait_port "$ss"
  echo "ss://$method:ss%20pw@127.0.0.1:$ss" >"$work/servers.txt"
  port=$(free_port)
  (cd "$(dirname "$exe")" && exec "$wine" "./$(basename "$exe")" --proxy "127.0.0.1:$socks:alice:socks pw" \
    --servers "Z:$work/servers.txt" --port "$port") >"$work/headless.log" 2>&1 & pid=$!
  # The first start of a wine prefix takes a while.
  for _ in $(seq 600); do grep -q "proxy started" "$work/headless.log" 2>/dev/null && break; sleep 0.1; done
  rm -f "$work/out.bin"
  if curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$port" -o "$work/out.bin" "http://127.0.0.1:$http/file.bin" &&
    cmp -s "$work/file.bin" "$work/out.bin"; then ok=1; fi
  kill "$pid" "$ssPid" 2>/dev/null || true
  wait "$pid" "$ssPid" 2>/dev/null || true
  ((ok)) || cat "$work/headless.log"
  ((ok))
}
