#!/usr/bin/env bash
# Runs a command beside real peers on loopback: ss-server (chacha20-ietf-
# poly1305) and microsocks with a user and password, named to it in
# HOLLOWGATE_TEST_SERVER (an ss:// line) and HOLLOWGATE_TEST_PROXY
# (host:port:user:password).  Its status is the command's.
# Usage: tests/gui/with_peers.sh COMMAND [ARG...]
set -euo pipefail
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ss=$(free_port); ss-server -s 127.0.0.1 -p "$ss" -k 'ss pw' -m chacha20-ietf-poly1305 >/dev/null 2>&1 & pids+=($!)
socks=$(free_port); microsocks -i 127.0.0.1 -p "$socks" -u alice -P 'socks pw' >/dev/null 2>&1 & pids+=($!)
wait_port "$ss"; wait_port "$socks"
export HOLLOWGATE_TEST_SERVER="ss://chacha20-ietf-poly1305:ss%20pw@127.0.0.1:$ss"
export HOLLOWGATE_TEST_PROXY="127.0.0.1:$socks:alice:socks pw"
status=0
"$@" || status=$?
exit $status
