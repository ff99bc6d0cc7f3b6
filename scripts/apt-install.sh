# Sourced by scripts/install-deps and scripts/install-windows-deps:
#
#   apt_install_missing WHO PACKAGE...
#
# installs those of the packages not installed yet (and leaves the package
# lists alone when none is missing), waiting for other apt runs first
# (apt-lock-wait.sh), then stops the system services some packages start on
# install: the tests and benchmarks run their own ss-server and v2ray.
# shellcheck source=apt-lock-wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-lock-wait.sh"

apt_install_missing() {
  local who=$1
  shift
  local missing=() p service
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]} > 0)) || return 0

  echo "$who: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"

  for service in shadowsocks-libev v2ray; do
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
      $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
    fi
  done
}
