#!/usr/bin/env bash
# hollowgate-headless.exe under wine → ss-server (native) → microsocks with a
# user and password → python3's http.server, all on 127.0.0.1: a file must
# arrive intact for each method given (default: one AEAD, one stream method
# that needs the legacy provider, built into libcrypto).
# Usage: tests/windows/headless_under_wine.sh EXE [METHOD ...]
set -euo pipefail

exe=$(realpath "$1"); shift
methods=("$@")
((${#methods[@]})) || methods=(chacha20-ietf-poly1305 bf-cfb)
wine=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run

. "$(dirname "$0")/fresh_prefix.sh"

start_peers 3000000

failed=0
for method in "${methods[@]}"; do
  if fetch_through "$exe" "$method"; then echo "ok: $method"; else echo "FAILED: $method"; failed=1; fi
done
exit $failed
