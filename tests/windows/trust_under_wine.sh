#!/usr/bin/env bash
# What the Windows programs trust, tried as someone who plants files would,
# in a fresh wine prefix with the zip unpacked on C: and the headless exe
# beside the window's:
#  - a DLL named like each import of the exe and its DLLs, in the current
#    folder the window starts from and in a folder on PATH: the window's
#    own process, traced from its start through a session that serves a
#    CONNECT for an AEAD method, bf-cfb and rc4-md5, opens, looks up and
#    lists nothing outside its folder and C:\windows\system32 but the
#    exceptions named below; a probe that loads a DLL by its name alone
#    fails that same check, so the check can see such a look-up;
#  - an openssl.cnf that loads a DLL (which writes a marker file when
#    loaded), planted in one place per run: named by OPENSSL_CONF, at
#    C:\usr\local\ssl, and in the folder compiled into libcrypto.  Beside
#    each, a control shows that the file would load the DLL when read; the
#    programs must not load it while they serve those methods;
#  - the folders compiled into libcrypto name no place anyone can create;
#  - the programs in a folder with non-ASCII letters whose path is longer
#    than 260 characters: the legacy method works, and when other users may
#    write to that folder the headless program says so, the name intact.
# Runs in a network namespace of its own (loopback alone) where it can make
# one.
# Usage: tests/windows/trust_under_wine.sh ZIP HEADLESS_EXE CONTROL_EXE MARKER_DLL PROBE_EXE GUI_TESTS_EXE
#   GUI_TESTS_EXE  the window's tests, staged with Qt's DLLs: they set no
#                  logging rules, the control for qtlogging.ini
set -euo pipefail
if [[ -z ${HOLLOWGATE_OWN_NETWORK:-} ]] && unshare -n true 2>/dev/null; then
  exec env HOLLOWGATE_OWN_NETWORK=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
zip=$(realpath "$1") headless=$(realpath "$2") control=$(realpath "$3") marker_dll=$(realpath "$4") probe=$(realpath "$5") gui_tests=$(realpath "$6")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
wine=$top/scripts/wine-run
[[ -n ${DISPLAY:-} ]] || { echo "needs an X server in DISPLAY (tests/gui/in_x_server.sh)" >&2; exit 2; }

. "$here/fresh_prefix.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
step() { echo "$(date +%T) $*"; }
[[ -n ${HOLLOWGATE_OWN_NETWORK:-} ]] && step "in a network namespace of its own" || step "on the machine's loopback (no namespace could be made)"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
step "making a wine prefix"
"$wine" wineboot -i >/dev/null 2>&1
wineserver -w 2>/dev/null || /usr/lib/wine/wineserver -w 2>/dev/null || true
c=$WINEPREFIX/drive_c

# The planted DLL, and the configuration that loads it as a provider and as
# an engine (forward slashes: a backslash escapes in OpenSSL's syntax).
mkdir -p "$c/planted"
cp "$marker_dll" "$c/planted/marker.dll"
export MARKER_FILE='C:\planted\loaded'
marker=$c/planted/loaded
cat >"$work/openssl.cnf" <<'CNF'
openssl_conf = init
[init]
providers = providers
engines = engines
[providers]
default = default_provider
planted = planted_provider
[default_provider]
activate = 1
[planted_provider]
module = C:/planted/marker.dll
activate = 1
[engines]
planted = planted_engine
[planted_engine]
dynamic_path = C:/planted/marker.dll
init = 1
CNF

# The zip as unpacked by a user, with the headless program beside the window's.
python3 -m zipfile -e "$zip" "$c"
folder=$(echo "$c"/hollowgate-*-windows-x64)
win_folder="C:\\$(basename "$folder")"
cp "$headless" "$folder/"

# A DLL named like each import of the exe and its DLLs, in the folder the
# window starts from and in one on PATH.
mkdir -p "$c/elsewhere" "$c/on-path"
export WINEPATH='C:\on-path'
imports=$(find "$folder" \( -iname '*.exe' -o -iname '*.dll' \) -exec x86_64-w64-mingw32-objdump -p {} + |
  awk '/DLL Name:/ {print tolower($3)}' | sort -u)
for dll in $imports; do cp "$marker_dll" "$c/elsewhere/$dll"; cp "$marker_dll" "$c/on-path/$dll"; done
echo "planted $(wc -w <<<"$imports") DLLs named like the imports in C:\\elsewhere and C:\\on-path (PATH)"

# Places the trace may name besides the program's folder and
# C:\windows\system32, each for its reason.
allowed=(
  # The current folder itself: every process holds it open.  Nothing in it.
  '=C:\elsewhere'
  # Qt's logging rules from the shared configuration folders: read, but the
  # program sets its own after them, for every category and level.
  '=C:\ProgramData\QtProject\qtlogging.ini'
  "=C:\\users\\$(id -un)\\AppData\\Local\\QtProject\\qtlogging.ini"
  # Wine's font loader, in every process with a window: the system's font
  # folder (only administrators may change it on Windows) and, through
  # wine's Z: drive, the Linux machine's fonts, which no Windows has.
  'C:\windows\fonts'
  'Z:\usr\share\fonts'
  'Z:\usr\share\wine\fonts'
  # The visual style uxtheme draws with (administrators only, on Windows).
  'C:\windows\resources\themes'
  # Wine's multimedia DLLs (winmm, which Qt's Core imports) read their
  # driver list from it; Windows keeps that list in the registry, and the
  # file is for administrators only.
  '=C:\windows\system.ini'
)
# Paths the window's process named outside its folder, for the traced run
# in $1; a failure names them.
judge_trace() {
  python3 "$here/looked_up.py" "$1" "$win_folder\\hollowgate.exe" "$win_folder" 'C:\windows\system32' "${allowed[@]}"
}

start_peers 3000000
methods=(chacha20-ietf-poly1305 bf-cfb rc4-md5)
declare -A ss_port
for method in "${methods[@]}"; do
  ss_port[$method]=$(free_port)
  ss-server -s 127.0.0.1 -p "${ss_port[$method]}" -k 'ss pw' -m "$method" >/dev/null 2>&1 & pids+=($!)
  wait_port "${ss_port[$method]}"
done

title() { xdotool getwindowname "$1" 2>/dev/null || true; }
# wait_title WINDOW TITLE: up to 60 s.
wait_title() {
  local i
  for ((i = 0; i < 600; i++)); do [[ $(title "$1") == "$2" ]] && return 0; sleep 0.1; done
  return 1
}

# window_session LOG: the window started from C:\elsewhere under wine's file
# trace (LOG); the remote proxy typed in; for each method in turn its server
# line typed, the proxy started, one download through 127.0.0.1:8000, the
# proxy stopped; the window closed.
window_session() {
  local log=$1 app window method
  rm -f "$work/app.exit"
  (cd "$c/elsewhere" && WINEDEBUG=+pid,trace+file exec "$wine" "$win_folder\\hollowgate.exe") >"$log" 2>&1 & app=$!
  pids+=($app)
  window=$(timeout 120 xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$' || true)
  if [[ -z $window ]]; then
    fail "no window titled \"Hollowgate [proxy stopped]\""
    kill "$app" 2>/dev/null || true
    return
  fi
  "$top/tests/gui/focus_window.sh" "$window" || { fail "the window never took the focus"; return; }
  sleep 1
  xdotool key ctrl+a
  xdotool type --delay 15 "127.0.0.1:$socks:alice:socks pw"
  xdotool key Tab
  for method in "${methods[@]}"; do
    xdotool key ctrl+a
    xdotool type --delay 15 "ss://$method:ss%20pw@127.0.0.1:${ss_port[$method]}"
    xdotool key Tab space
    if ! wait_title "$window" "Hollowgate [proxy started]"; then fail "the window did not start the proxy for $method"; break; fi
    rm -f "$work/out.bin"
    if curl -sS --max-time 60 --socks5-hostname 127.0.0.1:8000 -o "$work/out.bin" "http://127.0.0.1:$http/file.bin" &&
      cmp -s "$work/file.bin" "$work/out.bin"; then
      echo "ok: the window served a CONNECT with $method"
    else
      fail "the window's CONNECT with $method"
    fi
    xdotool key space
    wait_title "$window" "Hollowgate [proxy stopped]" || { fail "the window did not stop the proxy"; break; }
    # Back from the button to the server list.
    xdotool key shift+Tab
  done
  /usr/bin/python3 "$top/tests/gui/close_window.py" "$window" || true
  for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

step "the trace check against a probe that loads a DLL by its name alone"
mkdir -p "$c/probe"
cp "$probe" "$c/probe/dll_probe.exe"
(cd "$c/elsewhere" && WINEDEBUG=+pid,trace+file exec "$wine" 'C:\probe\dll_probe.exe') >"$work/probe.log" 2>&1 || true
if python3 "$here/looked_up.py" "$work/probe.log" 'C:\probe\dll_probe.exe' 'C:\probe' 'C:\windows\system32' "${allowed[@]}" \
  >"$work/probe.judged"; then
  cat "$work/probe.judged"
  fail "the trace check passed a program that searched the current folder and PATH: it cannot see such a look-up"
elif grep -qiF 'outside: C:\on-path\hollowgate-probe-absent.dll' "$work/probe.judged" &&
  grep -qiF 'outside: C:\elsewhere\hollowgate-probe-absent.dll' "$work/probe.judged"; then
  echo "ok: the trace check fails the probe, naming its look-ups in the current folder and on PATH"
else
  cat "$work/probe.judged"
  fail "the trace check failed the probe, but not for its look-ups in the current folder and on PATH"
fi

# Qt's messages, which a program without a console hands to
# OutputDebugString, as wine's debugstr channel shows them; thread ids and
# handles, which differ from run to run, left out.
qt_messages() { { grep ':debugstr:' "$1" || true; } | sed -E 's/^[0-9a-f]+://; s/0x[0-9a-f]+/0x_/g' | sort -u; }
# window_output LOG: the window's start and close, with wine's debugstr
# channel, in LOG.
window_output() {
  local app window
  (cd "$c/elsewhere" && WINEDEBUG=-all,+debugstr exec "$wine" "$win_folder\\hollowgate.exe") >"$1" 2>&1 & app=$!
  pids+=($app)
  timeout 120 xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$' >/dev/null || true
  # The first window of a new prefix may be made again as it is shown.
  sleep 2
  window=$(xdotool search --limit 1 --name '^Hollowgate \[proxy stopped\]$' || true)
  [[ -n $window ]] || fail "no window titled \"Hollowgate [proxy stopped]\""
  [[ -z $window ]] || /usr/bin/python3 "$top/tests/gui/close_window.py" "$window" || true
  for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

# control_output LOG: one case of the window's tests, which set no rules.
control_output() {
  (cd "$(dirname "$gui_tests")" && WINEDEBUG=-all,+debugstr exec "$wine" ./gui_tests.exe initialWindow) >"$1" 2>&1 || true
}

step "Qt's logging rules planted in C:\\ProgramData\\QtProject\\qtlogging.ini"
window_output "$work/qt-plain.log"
control_output "$work/qt-control-plain.log"
mkdir -p "$c/ProgramData/QtProject"
printf '[Rules]\r\n*=true\r\n*.debug=true\r\nqt.*.debug=true\r\n' >"$c/ProgramData/QtProject/qtlogging.ini"
window_output "$work/qt-planted.log"
control_output "$work/qt-control-planted.log"
for f in plain planted control-plain control-planted; do qt_messages "$work/qt-$f.log" >"$work/qt-$f.messages"; done
echo "the window's Qt messages: $(wc -l <"$work/qt-plain.messages"), $(wc -l <"$work/qt-planted.messages") with the file planted;" \
  "the control's $(wc -l <"$work/qt-control-plain.messages"), $(wc -l <"$work/qt-control-planted.messages") with the file planted"
if [[ $(wc -l <"$work/qt-control-planted.messages") -le $(wc -l <"$work/qt-control-plain.messages") ]]; then
  fail "the planted file changed nothing in the control: this test cannot see its effect"
fi
if [[ ! -s $work/qt-plain.messages && ! -s $work/qt-planted.messages ]]; then
  # Seen here: the window's own messages reach neither wine's debugstr
  # channel nor its output, with or without the file, so there is nothing
  # to compare; logging_rules_fixed compares them on Linux.
  echo "note: the window printed no Qt messages either way under wine: nothing compared here (logging_rules_fixed does on Linux)"
elif diff "$work/qt-plain.messages" "$work/qt-planted.messages"; then
  echo "ok: the planted qtlogging.ini changed nothing the window printed"
else
  fail "the planted qtlogging.ini changed what the window printed"
fi
# It stays for the traced runs below, which must show it read (and harmless).

# Each place a planted openssl.cnf could be read from, in a run of its own.
for place in OPENSSL_CONF 'C:\usr\local\ssl' compiled-in; do
  step "openssl.cnf planted: $place"
  rm -f "$marker"
  unset OPENSSL_CONF
  case $place in
    OPENSSL_CONF)
      cp "$work/openssl.cnf" "$c/planted/openssl.cnf"
      export OPENSSL_CONF='C:\planted\openssl.cnf'
      "$wine" "$control" >"$work/control.log" 2>&1 || true
      [[ -f $marker ]] && echo "ok: the control loaded the DLL through OPENSSL_CONF, so the test can see the fault" ||
        fail "the control did not load the DLL through OPENSSL_CONF: this test cannot tell a fault"
      # Every folder compiled into libcrypto must be a name Windows refuses.
      while read -r line; do
        dir=${line#*\"}; dir=${dir%\"}
        if [[ $dir == *[\<\>\|\?\*]* ]]; then echo "ok: $line, a name no Windows file system accepts"
        else fail "libcrypto has a folder built in that a user may create: $line"; fi
      done < <(grep -E '^(OPENSSLDIR|MODULESDIR): ' "$work/control.log")
      ;;
    'C:\usr\local\ssl')
      # Where OpenSSL's own mingw build would look, relative to the drive.
      mkdir -p "$c/usr/local/ssl"
      cp "$work/openssl.cnf" "$c/usr/local/ssl/openssl.cnf"
      "$wine" "$control" 'C:\usr\local\ssl\openssl.cnf' >"$work/control.log" 2>&1 || true
      [[ -f $marker ]] && echo "ok: the control, told to read it, loaded the DLL from C:\\usr\\local\\ssl\\openssl.cnf" ||
        fail "the control did not load the DLL from C:\\usr\\local\\ssl\\openssl.cnf: this test cannot tell a fault"
      ;;
    compiled-in)
      # Relative to where the programs run: their folder, and the current
      # folder the window starts from.
      for d in "$folder" "$c/elsewhere" "$c/planted"; do mkdir -p "$d/<none>"; cp "$work/openssl.cnf" "$d/<none>/openssl.cnf"; done
      (cd "$c/planted" && WINEDEBUG=+pid,trace+file exec "$wine" "$control") >"$work/control.log" 2>&1 || true
      if grep -qE 'L"[^"]*<none>[\\/]+openssl\.cnf"' "$work/control.log"; then
        echo "ok: the control, configuration on, looked for <none>\\openssl.cnf, a name wine refuses as Windows does"
      else
        fail "the control never looked for the compiled-in openssl.cnf: this test cannot tell a fault"
      fi
      if [[ -f $marker ]]; then fail "the control loaded the DLL from the compiled-in folder: its name can be created"; fi
      ;;
  esac
  rm -f "$marker"
  for method in "${methods[@]}"; do
    if fetch_through "$folder/hollowgate-headless.exe" "$method"; then echo "ok: $method through the unpacked zip"; else fail "$method through the unpacked zip"; fi
    if grep -F 'other users of this computer' "$work/headless.log"; then fail "the headless program saw others able to change its folder"; fi
    if [[ -f $marker ]]; then fail "the headless program loaded the planted DLL ($method)"; fi
  done
  window_session "$work/trace.log"
  judge_trace "$work/trace.log" || fail "the window's process named places outside its folder ($place)"
  grep -qiF 'ProgramData\\QtProject\\qtlogging.ini' "$work/trace.log" ||
    fail "the trace does not show Qt reading the planted qtlogging.ini: the rules set in code were not tried against it"
  if [[ -f $marker ]]; then fail "the window loaded the planted DLL ($place)"; fi
  rm -rf "${c:?}/planted/openssl.cnf" "${c:?}/usr" "$folder/<none>" "$c/elsewhere/<none>" "$c/planted/<none>"
done
unset OPENSSL_CONF

# Non-ASCII letters and a path longer than Windows' old 260-character
# limit; other users given write access to it (wine takes the Unix mode's
# "other" bits for Everyone's entry).
long="$c/Hollowgate-Überprüfung-Проверка-検査"
for _ in 1 2 3 4 5; do long+="/a-folder-with-a-long-name-to-pass-the-old-limit-of-windows"; done
mkdir -p "$long"
cp -a "$folder"/. "$long/"
chmod o+w "$long"
win_long="C:${long#"$c"}"
win_long=${win_long//\//\\}
echo "the long folder's Windows path has ${#win_long} characters"
if fetch_through "$long/hollowgate-headless.exe" bf-cfb; then echo "ok: bf-cfb from the long non-ASCII folder"; else fail "bf-cfb from the long non-ASCII folder"; fi
said="the program's folder $win_long can be changed by other users of this computer, who could then replace what it runs: unpack the zip inside your own profile (for example in Documents) and start it from there"
if grep -F -- "- $said" "$work/headless.log" | grep -qE '^\[error\] [0-9]{2}:[0-9]{2}:[0-9]{2} - '; then
  echo "ok: the headless program said once that others may change its folder, named as Windows names it"
else
  cat "$work/headless.log"
  fail "the headless program did not say that others may change its long non-ASCII folder"
fi
[[ $(grep -c 'other users of this computer' "$work/headless.log") -le 1 ]] || fail "said more than once"

if ((failures)); then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
