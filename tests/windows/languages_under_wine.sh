#!/usr/bin/env bash
# hollowgate-headless.exe under wine in several display languages (and so
# code pages): a refused Shadowsocks server, a destination the remote proxy
# finds refused, and a port already taken must give the lines Linux gives,
# byte for byte, and a local client the reply 5 for the refused ones.
# Usage: tests/windows/languages_under_wine.sh EXE [LANG ...]
set -euo pipefail

exe=$(realpath "$1"); shift
languages=("$@")
((${#languages[@]})) || languages=(en_US.UTF-8 de_DE.UTF-8 zh_CN.UTF-8 ru_RU.UTF-8)
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run

. "$(dirname "$0")/fresh_prefix.sh"
start_peers 1000
ss=$(free_port); ss-server -s 127.0.0.1 -p "$ss" -k 'ss pw' -m chacha20-ietf-poly1305 >/dev/null 2>&1 & pids+=($!)
wait_port "$ss"
refusing=$(free_port)

# reply_code PORT HOST DPORT: a CONNECT to HOST (as a name) and DPORT through
# the local service on PORT; prints the reply's code.
reply_code() {
  python3 - "$@" <<'PY'
import socket, sys
port, host, dport = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
c = socket.create_connection(("127.0.0.1", port), timeout=30)
c.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(host)]) + host + dport.to_bytes(2, "big"))
got = b""
while len(got) < 12:
    more = c.recv(12 - len(got))
    if not more: break
    got += more
print(got[3] if len(got) == 12 and got[:2] == b"\x05\x00" else "none: " + got.hex())
PY
}

# The log's lines without their times (and without wine's own words).
lines() { tr -d '\r' <"$work/headless.log" | grep -E '^\[(info|error)\] ' | sed -E 's/^\[(info|error)\] [0-9]{2}:[0-9]{2}:[0-9]{2} - /[\1] /'; }
last_error() { lines | grep '^\[error\]' | tail -n 1; }

failed=0
fail() { echo "FAILED ($lang): $*"; failed=1; }

# run_case NAME SERVER_LINE DEST DPORT EXPECTED_LAST_LINE
run_case() {
  local name=$1 server=$2 dest=$3 dport=$4 expected=$5 port pid code
  echo "$server" >"$work/servers.txt"
  port=$(free_port)
  (cd "$(dirname "$exe")" && exec "${wine[@]}" "./$(basename "$exe")" --proxy "127.0.0.1:$socks:alice:socks pw" \
    --servers "Z:$work/servers.txt" --port "$port") >"$work/headless.log" 2>&1 & pid=$!
  for _ in $(seq 600); do grep -q "proxy started" "$work/headless.log" 2>/dev/null && break; sleep 0.1; done
  code=$(reply_code "$port" "$dest" "$dport" || true)
  for _ in $(seq 600); do [[ -n $(last_error) ]] && break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  [[ $code == 5 ]] || fail "$name: reply $code, not 5"
  [[ $(last_error) == "$expected" ]] || { fail "$name: the line reads"; lines | sed 's/^/    /'; echo "  not"; echo "    $expected"; }
}

for lang in "${languages[@]}"; do
  # Wine takes the display language from these; this shell keeps its own.
  wine=(env "LANG=$lang" "LC_ALL=$lang" "$wine_run")
  export WINEPREFIX=$work/wine-$lang
  echo "== $lang"

  run_case "a refused Shadowsocks server" "ss://chacha20-ietf-poly1305:ss%20pw@127.0.0.1:$refusing" example.com 443 \
    "[error] [ERR] socks: Failed to handle request: Connect to example.com (<nil>):443 failed: socks connect tcp 127.0.0.1:$socks->example.com:443: connect 127.0.0.1:$refusing: connection refused"
  run_case "a refused destination" "ss://chacha20-ietf-poly1305:ss%20pw@127.0.0.1:$ss" 127.0.0.1 "$refusing" \
    "[error] [ERR] socks: Failed to handle request: Connect to 127.0.0.1 (<nil>):$refusing failed: socks connect tcp 127.0.0.1:$socks->127.0.0.1:$refusing: unknown error connection refused"

  # A port already taken: the start fails with the same line, status 1.
  taken=$(free_port)
  python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); time.sleep(120)' "$taken" & holder=$!
  wait_port "$taken"
  status=0
  (cd "$(dirname "$exe")" && exec "${wine[@]}" "./$(basename "$exe")" --proxy "127.0.0.1:$socks:alice:socks pw" \
    --servers "Z:$work/servers.txt" --port "$taken") >"$work/headless.log" 2>&1 || status=$?
  kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true
  [[ $status == 1 ]] || fail "a port taken: exit status $status, not 1"
  expected="[error] cant listen: listen tcp 127.0.0.1:$taken: bind: address already in use"
  [[ $(last_error) == "$expected" ]] || { fail "a port taken: the line reads"; lines | sed 's/^/    /'; echo "  not"; echo "    $expected"; }
  ((failed)) || echo "ok: $lang"
  wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true
done
((failed)) && exit 1
echo "${#languages[@]} passed, 0 failed"
