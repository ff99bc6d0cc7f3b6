# Sourced by the window tests (on Linux and under wine): failing, the
# window's title, and who listens on port 8000.
fail() { echo "FAIL: $*" >&2; exit 1; }
# The addresses listening on port 8000, as the kernel lists them.
listening() { awk '$4 == "0A" && $2 ~ /:1F40$/ {print $2}' /proc/net/tcp /proc/net/tcp6; }
# Port 8000 bound, and on loopback only: 127.0.0.1 and, where there is
# IPv6, ::1.
expect_loopback_only() {
  local bound addr
  bound=$(listening | sort)
  echo "listening: $(tr '\n' ' ' <<<"$bound")"
  [[ -n $bound ]] || fail "nothing listens on port 8000"
  while read -r addr; do
    [[ $addr == 0100007F:1F40 || $addr == 00000000000000000000000001000000:1F40 ]] || fail "listens on $addr"
  done <<<"$bound"
}
title() { xdotool getwindowname "$1" 2>/dev/null || true; }
# wait_title WINDOW TITLE SECONDS
wait_title() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do [[ $(title "$1") == "$2" ]] && return 0; sleep 0.1; done
  fail "title is \"$(title "$1")\", not \"$2\""
}
