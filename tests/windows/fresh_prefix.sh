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
