#!/usr/bin/env bash
# What the Windows programs trust, tried as someone who plants files would,
# in a fresh wine prefix with the zip unpacked on C: and the headless exe
# beside the window's:
#  - an openssl.cnf that loads a DLL (which writes a marker file when
#    loaded) named by OPENSSL_CONF, at C:\usr\local\ssl and in the folder
#    compiled into libcrypto; a control program linked the same way must
#    load the DLL, the programs must not, while they serve a CONNECT for an
#    AEAD and a legacy stream method;
#  - the folders compiled into libcrypto name no place anyone can create;
#  - the programs in a folder with non-ASCII letters whose path is longer
#    than 260 characters: the legacy method works;
#  - the window's start, under wine's file trace, looks up no DLL, .a, .conf
#    or .cnf outside its own folder and the Windows folder.
# Usage: tests/windows/trust_under_wine.sh ZIP HEADLESS_EXE CONTROL_EXE MARKER_DLL
set -euo pipefail
zip=$(realpath "$1") headless=$(realpath "$2") control=$(realpath "$3") marker_dll=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
wine=$top/scripts/wine-run
[[ -n ${DISPLAY:-} ]] || { echo "needs an X server in DISPLAY (tests/gui/in_x_server.sh)" >&2; exit 2; }

. "$here/fresh_prefix.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
step() { echo "$(date +%T) $*"; }

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
step "making a wine prefix"
"$wine" wineboot -i >/dev/null 2>&1
wineserver -w 2>/dev/null || /usr/lib/wine/wineserver -w 2>/dev/null || true
c=$WINEPREFIX/drive_c

# The planted DLL and the configuration that loads it, as a provider and as
# an engine (forward slashes: a backslash escapes in OpenSSL's syntax).
mkdir -p "$c/planted" "$c/usr/local/ssl"
cp "$marker_dll" "$c/planted/marker.dll"
export MARKER_FILE='C:\planted\loaded'
marker=$c/planted/loaded
cat >"$c/planted/openssl.cnf" <<'CNF'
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
cp "$c/planted/openssl.cnf" "$c/usr/local/ssl/openssl.cnf"
export OPENSSL_CONF='C:\planted\openssl.cnf'

step "control: libcrypto as the programs link it, with its configuration on"
rm -f "$marker"
"$wine" "$control" >"$work/control.log" 2>&1 || true
cat "$work/control.log"
[[ -f $marker ]] && echo "ok: the control loaded the planted DLL, so the test can see the fault" ||
  fail "the control did not load the planted DLL: this test cannot tell a fault"

# Every folder compiled into libcrypto must be a name Windows refuses.
while read -r line; do
  dir=${line#*\"}; dir=${dir%\"}
  if [[ $dir == *[\<\>\|\?\*]* ]]; then echo "ok: $line, a name no Windows file system accepts"
  else fail "libcrypto has a folder built in that a user may create: $line"; fi
done < <(grep -E '^(OPENSSLDIR|MODULESDIR): ' "$work/control.log")

# The zip as unpacked by a user, with the headless program beside the window's.
python3 -m zipfile -e "$zip" "$c"
folder=$(echo "$c"/hollowgate-*-windows-x64)
cp "$headless" "$folder/"
# Also in the compiled-in folder, relative to where the programs run.
mkdir -p "$folder/<none>"
cp "$c/planted/openssl.cnf" "$folder/<none>/openssl.cnf"

start_peers 3000000

for method in chacha20-ietf-poly1305 bf-cfb; do
  rm -f "$marker"
  if fetch_through "$folder/hollowgate-headless.exe" "$method"; then echo "ok: $method through the unpacked zip"; else fail "$method through the unpacked zip"; fi
  [[ -f $marker ]] && fail "the headless program loaded the planted DLL ($method)" ||
    echo "ok: the planted configuration was not read ($method)"
done

# Non-ASCII letters and a path longer than Windows' old 260-character limit.
long="$c/Hollowgate-Überprüfung-Проверка-検査"
for _ in 1 2 3 4 5; do long+="/a-folder-with-a-long-name-to-pass-the-old-limit-of-windows"; done
mkdir -p "$long"
cp -a "$folder"/. "$long/"
echo "the long folder's Windows path has $(( ${#long} - ${#c} + 2 )) characters"
if fetch_through "$long/hollowgate-headless.exe" bf-cfb; then echo "ok: bf-cfb from the long non-ASCII folder"; else fail "bf-cfb from the long non-ASCII folder"; fi

step "the window's start under wine's file trace"
rm -f "$marker"
(cd "$folder" && WINEDEBUG=trace+file exec "$wine" ./hollowgate.exe) >"$work/trace.log" 2>&1 & app=$!
pids+=($app)
window=$(timeout 120 xdotool search --sync --limit 1 --name '^Hollowgate \[proxy stopped\]$' || true)
if [[ -z $window ]]; then
  fail "no window titled \"Hollowgate [proxy stopped]\""
else
  sleep 2
  /usr/bin/python3 "$top/tests/gui/close_window.py" "$window" || true
fi
for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
win_folder="C:\\$(basename "$folder")"
python3 "$here/looked_up.py" "$work/trace.log" "$win_folder" 'C:\windows' || fail "the window looked outside its folder"
[[ -f $marker ]] && fail "the window loaded the planted DLL"

if ((failures)); then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
