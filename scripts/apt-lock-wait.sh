# Sourced by scripts/apt-install.sh (install-deps, install-windows-deps): apt-get
# that first waits, a few minutes at most, for the locks another apt or dpkg
# holds (on a freshly booted Debian the daily apt jobs often do), instead of
# failing at once.
#
#   apt_get update -q
#   apt_get install -y -q --no-install-recommends PACKAGE...
#
# `apt-get update` needs the package lists' lock, `apt-get install` dpkg's
# and the download folder's.  apt's own -o DPkg::Lock::Timeout covers only
# dpkg's locks, so the waiting is done here, for each lock alike; the option
# is passed too, for a lock taken between this check and apt-get's own.
# Expects SUDO ("" or "sudo"); says once what it waits for, then fails with
# a clear text when the time is up.
#
# HOLLOWGATE_APT_WAIT   seconds to wait in all (300)
# HOLLOWGATE_APT_LOCKS  lock files to wait for instead of apt's (tests only)

APT_WAIT_DEADLINE=""
APT_WAIT_SAID=""

# Whose the first held lock is: "FILE PID" (PID 0 when it can't be told);
# nothing, and status 1, when every one is free.  A lock file that is not
# there is free.  apt and dpkg take POSIX record locks (fcntl), which
# flock(1) would not see; F_GETLK asks the kernel who holds one.  Perl is
# always there on Debian (perl-base is essential); the struct flock layout
# is that of 64-bit Linux, and anything else reads as free.
apt_lock_holder() {
  local runner=()
  local f
  for f in "$@"; do
    if [[ -e $f && ! -r $f && $(id -u) -ne 0 ]]; then runner=(${SUDO:-sudo}); fi
  done
  "${runner[@]}" perl -MFcntl=F_GETLK,F_WRLCK,F_RDLCK,F_UNLCK,SEEK_SET -e '
    for my $path (@ARGV) {
      open(my $fh, "<", $path) or next;
      my $lock = pack("s s x![q] q q i x![q]", F_WRLCK, SEEK_SET, 0, 0, 0);
      fcntl($fh, F_GETLK, $lock) or next;
      my ($type, undef, undef, undef, $pid) = unpack("s s x![q] q q i", $lock);
      next unless $type == F_WRLCK || $type == F_RDLCK;
      print "$path ", ($pid > 0 ? $pid : 0), "\n";
      exit 0;
    }
    exit 1;' "$@"
}

# "FILE, held by process PID (NAME)", or just FILE when the holder is unknown.
apt_lock_text() {
  local file=$1 pid=$2 name
  if [[ $pid -gt 0 ]] && name=$(cat "/proc/$pid/comm" 2>/dev/null); then
    echo "$file, held by process $pid ($name)"
  else
    echo "$file"
  fi
}

# Waits until every one of the lock files is free, within what is left of
# HOLLOWGATE_APT_WAIT for this run.  WHO names the script in what it says.
apt_wait_for_locks() {
  local who=$1
  shift
  local wait=${HOLLOWGATE_APT_WAIT:-300}
  if ! [[ $wait =~ ^[0-9]+$ ]]; then
    echo "$who: HOLLOWGATE_APT_WAIT must be a number of seconds, not \"$wait\"" >&2
    return 2
  fi
  [[ -n $APT_WAIT_DEADLINE ]] || APT_WAIT_DEADLINE=$((SECONDS + wait))
  local held
  while held=$(apt_lock_holder "$@"); do
    local text
    text=$(apt_lock_text $held)
    if ((SECONDS >= APT_WAIT_DEADLINE)); then
      echo "$who: gave up after waiting $wait s for $text." >&2
      echo "$who: let that finish (or stop it) and run $who again; HOLLOWGATE_APT_WAIT=SECONDS waits longer." >&2
      return 1
    fi
    if [[ -z $APT_WAIT_SAID ]]; then
      echo "$who: waiting up to $((APT_WAIT_DEADLINE - SECONDS)) s for $text"
      APT_WAIT_SAID=1
    fi
    sleep 1
  done
  return 0
}

# The locks apt-get SUBCOMMAND takes.
apt_locks_of() {
  if [[ -n ${HOLLOWGATE_APT_LOCKS:-} ]]; then
    echo "$HOLLOWGATE_APT_LOCKS"
    return
  fi
  case $1 in
    update) echo /var/lib/apt/lists/lock ;;
    *) echo /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock ;;
  esac
}

# apt-get SUBCOMMAND ARGS... as root, once its locks are free.  Should
# another apt take a lock between the check and apt-get's own, it waits
# again and tries once more, within the same time.
apt_get() {
  local who=${0##*/}
  local locks
  read -r -a locks <<<"$(apt_locks_of "$1")"
  local tries=0
  while :; do
    apt_wait_for_locks "$who" "${locks[@]}" || return
    local left=$((APT_WAIT_DEADLINE - SECONDS))
    ((left > 0)) || left=0
    local status=0
    ${SUDO:-} env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" || status=$?
    ((status != 0)) || return 0
    if ((++tries < 2)) && apt_lock_holder "${locks[@]}" >/dev/null; then continue; fi
    return $status
  done
}
