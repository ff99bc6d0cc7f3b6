#!/usr/bin/env bash
# scripts/apt-lock-wait.sh against locks held the way apt and dpkg hold
# theirs (POSIX record locks), on files of the test's own
# (HOLLOWGATE_APT_LOCKS), and apt-get replaced by a stub that records its
# call: nothing here touches the machine's package system.
#
# With HOLLOWGATE_TEST_REAL_APT_LOCK=1, run as root, it also holds apt's own
# lists lock for a few seconds (still with the stub apt-get); not in CI,
# where a daily apt job could meet the lock.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dir=$(mktemp -d)
holders=()
cleanup() {
  local p
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # NAME, then a command that must succeed
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}
same() {  # EXPECTED ACTUAL
  [[ $1 == "$2" ]] && return 0
  printf 'expected: %q\n     got: %q\n' "$1" "$2" >&2
  return 1
}
matches() {  # REGEX ACTUAL
  [[ $2 =~ $1 ]] && return 0
  printf 'expected to match: %s\n               got: %q\n' "$1" "$2" >&2
  return 1
}

# Holds FILE with a POSIX write lock until killed; sets HOLDER to its pid
# once the lock is taken.
hold() {
  local file=$1 ready="$dir/ready.$RANDOM"
  perl -MFcntl=F_SETLKW,F_WRLCK,SEEK_SET -e '
    open(my $fh, "+<", $ARGV[0]) or die "open $ARGV[0]: $!";
    my $lock = pack("s s x![q] q q i x![q]", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($fh, F_SETLKW, $lock) or die "lock: $!";
    open(my $r, ">", $ARGV[1]) or die; close($r);
    sleep 600;' "$file" "$ready" &
  HOLDER=$!
  holders+=("$HOLDER")
  local i
  for ((i = 0; i < 1200; i++)); do
    [[ -e $ready ]] && return 0
    sleep 0.05
  done
  echo "the holder never took $file" >&2
  exit 1
}
release() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
# Polls until FILE has a line matching REGEX (60 s at most: the bound only
# stops a hang on a loaded machine).
wait_for_line() {
  local file=$1 regex=$2 i
  for ((i = 0; i < 1200; i++)); do
    grep -Eq "$regex" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

touch "$dir/lock-a" "$dir/lock-b"
# A stub apt-get first on the PATH: records its arguments and environment.
mkdir "$dir/bin"
cat >"$dir/bin/apt-get" <<EOF
#!/usr/bin/env bash
echo "DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$*" >>"$dir/apt-get.calls"
EOF
chmod +x "$dir/bin/apt-get"

# Runs the helper's FUNCTION ARGS... in a fresh shell as the install
# scripts do, with the test's locks; stdout and stderr to the named files.
run_helper() {
  local out=$1 err=$2
  shift 2
  (
    export HOLLOWGATE_APT_LOCKS="${LOCKS:-$dir/lock-a $dir/lock-b}"
    [[ -n ${REAL:-} ]] && unset HOLLOWGATE_APT_LOCKS
    export HOLLOWGATE_APT_WAIT="${WAIT:-60}"
    export PATH="$dir/bin:$PATH"
    SUDO=""
    set -euo pipefail
    # shellcheck source=../../scripts/apt-lock-wait.sh
    source "$root/scripts/apt-lock-wait.sh"
    "$@"
  ) >"$out" 2>"$err"
}

# 1. Nothing held: no word, no wait.
run_helper "$dir/out" "$dir/err" apt_wait_for_locks test "$dir/lock-a" "$dir/lock-b" "$dir/not-there"
check "free locks: status" same 0 "$?"
check "free locks: says nothing" same "" "$(cat "$dir/out" "$dir/err")"

# 2. Held, then released while it waits: one line saying what it waits for
# and who holds it, then success.  The seconds left depend on how busy the
# machine is, so they are not compared.
hold "$dir/lock-b"
holder=$HOLDER
run_helper "$dir/out" "$dir/err" apt_wait_for_locks test "$dir/lock-a" "$dir/lock-b" &
waiter=$!
check "held: says it waits" wait_for_line "$dir/out" waiting
release "$holder"
wait "$waiter"
check "released: status" same 0 "$?"
check "released: one line" matches \
  "^test: waiting up to [0-9]+ s for $dir/lock-b, held by process $holder \(perl\)$" "$(cat "$dir/out")"
check "released: nothing on stderr" same "" "$(cat "$dir/err")"

# 3. Still held when the time is up: a clear failure.  On a loaded machine
# the second may be gone before the first look, and then it gives up without
# saying that it waits.
hold "$dir/lock-a"
holder=$HOLDER
WAIT=1 run_helper "$dir/out" "$dir/err" apt_wait_for_locks test "$dir/lock-a" "$dir/lock-b"
check "timed out: status" same 1 "$?"
check "timed out: said it waits, if at all" matches \
  "^(test: waiting up to [01] s for $dir/lock-a, held by process $holder \(perl\))?$" "$(cat "$dir/out")"
check "timed out: says why it gave up" same \
  "test: gave up after waiting 1 s for $dir/lock-a, held by process $holder (perl).
test: let that finish (or stop it) and run test again; HOLLOWGATE_APT_WAIT=SECONDS waits longer." "$(cat "$dir/err")"
release "$holder"

# 4. Nonsense for the time: said so.
WAIT=soon run_helper "$dir/out" "$dir/err" apt_wait_for_locks test "$dir/lock-a"
check "bad wait: status" same 2 "$?"
check "bad wait: text" same 'test: HOLLOWGATE_APT_WAIT must be a number of seconds, not "soon"' "$(cat "$dir/err")"

# 5. apt_get waits, then runs apt-get once, non-interactive, with dpkg's
# own lock timeout set to what is left.
rm -f "$dir/apt-get.calls"
hold "$dir/lock-a"
holder=$HOLDER
run_helper "$dir/out" "$dir/err" apt_get update -q &
waiter=$!
check "apt_get: says it waits" wait_for_line "$dir/out" waiting
check "apt_get: no apt-get while held" same "" "$(cat "$dir/apt-get.calls" 2>/dev/null)"
release "$holder"
wait "$waiter"
check "apt_get: status" same 0 "$?"
check "apt_get: apt-get ran once" matches \
  '^DEBIAN_FRONTEND=noninteractive -o DPkg::Lock::Timeout=[0-9]+ update -q$' "$(cat "$dir/apt-get.calls")"

# 6. install-deps with nothing missing stays quiet and never waits, even
# with a lock held and no time to wait.
hold "$dir/lock-a"
holder=$HOLDER
HOLLOWGATE_APT_LOCKS="$dir/lock-a" HOLLOWGATE_APT_WAIT=0 "$root/scripts/install-deps" run >"$dir/out" 2>&1
check "install-deps, nothing missing: status" same 0 "$?"
check "install-deps, nothing missing: quiet" same "" "$(cat "$dir/out")"
release "$holder"

# 7. Opt-in: apt's own lists lock, held for real for a few seconds.
if [[ ${HOLLOWGATE_TEST_REAL_APT_LOCK:-} == 1 && $(id -u) -eq 0 ]]; then
  rm -f "$dir/apt-get.calls"
  hold /var/lib/apt/lists/lock
  holder=$HOLDER
  REAL=1 run_helper "$dir/out" "$dir/err" apt_get update -q &
  waiter=$!
  check "real lock: says it waits" wait_for_line "$dir/out" "/var/lib/apt/lists/lock, held by process $holder \(perl\)"
  sleep 2
  release "$holder"
  wait "$waiter"
  check "real lock: status" same 0 "$?"
  check "real lock: apt-get ran once" matches '^DEBIAN_FRONTEND=noninteractive -o DPkg::Lock::Timeout=[0-9]+ update -q$' \
    "$(cat "$dir/apt-get.calls")"
  cat "$dir/out"
fi

echo "$passed passed, $failed failed"
((failed == 0))
