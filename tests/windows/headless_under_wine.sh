#!/usr/bin/env bash
# hollowgate-headless.exe under wine → ss-server (native) → microsocks with a
# user and password → python3's http.server, all on 127.0.0.1: a file must
# arrive intact for each method given (default: one AEAD, one stream method
# that needs the legacy provider beside the exe).
# Usage: tests/windows/headless_under_wine.sh EXE [METHOD ...]
set -euo pipefail

exe=$(realpath "$1"); shift
methods=("$@")
((${#methods[@]})) || methods=(chacha20-ietf-poly1305 bf-cfb)
wine=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run

. "$(dirname "$0")/fresh_prefix.sh"


head -c 3000000 /dev/urandom > "$work/file.bin"
http=$(free_port); python3 -m http.server "$http" --bind 127.0.0.1 -d "$work" >/dev/null 2>&1 & pids+=($!)
socks=$(free_port); microsocks -i 127.0.0.1 -p "$socks" -u alice -P 'socks pw' >/dev/null 2>&1 & pids+=($!)
wait_port "$http"; wait_port "$socks"

failed=0
for method in "${methods[@]}"; do
  ss=$(free_port); ss-server -s 127.0.0.1 -p "$ss" -k 'ss pw' -m "$method" >/dev/null 2>&1 & ssPid=$!
  wait_port "$ss"
  echo "ss://$method:ss%20pw@127.0.0.1:$ss" > "$work/servers.txt"
  port=$(free_port)
  "$wine" "$exe" --proxy "127.0.0.1:$socks:alice:socks pw" --servers "Z:$work/servers.txt" --port "$port" \
    > "$work/headless-$method.log" 2>&1 & hgPid=$!
  # The first start of a wine prefix takes a while.
  for _ in $(seq 600); do grep -q "proxy started" "$work/headless-$method.log" 2>/dev/null && break; sleep 0.1; done
  rm -f "$work/out.bin"
  if curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$port" -o "$work/out.bin" "http://127.0.0.1:$http/file.bin" &&
     cmp -s "$work/file.bin" "$work/out.bin"; then
    echo "ok: $method"
  else
    echo "FAILED: $method"; cat "$work/headless-$method.log"; failed=1
  fi
  kill "$hgPid" "$ssPid" 2>/dev/null || true
  wait "$hgPid" "$ssPid" 2>/dev/null || true
done
exit $failed
