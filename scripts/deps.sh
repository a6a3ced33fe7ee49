#!/usr/bin/env bash
# Installs the Debian packages Velmo needs, by group, and nothing that is already there.
#   scripts/deps.sh build        compilers, libraries, Node.js for the front end
#   scripts/deps.sh test         build + sanitizer runtime, fuzzing, real test servers, Chromium
#   scripts/deps.sh bench        test + the peers the benchmarks compare against
# Runs apt as root, or through sudo for a normal user. Idempotent: when every package
# is present it only asks dpkg and returns in well under a second.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libgmime-3.0-dev libgumbo-dev libmd4c-dev libmd4c-html0-dev libpcre2-dev libcli11-dev
  libfmt-dev libsecret-1-dev libxml2-dev libuchardet-dev libidn2-dev libopencc-dev
)
TEST_PKGS=(
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  dovecot-imapd python3-aiosmtpd dante-server tinyproxy openssl curl procps iproute2
  chromium fonts-wqy-microhei desktop-file-utils
)
BENCH_PKGS=(notmuch isync time valgrind)

group=${1:-build}
pkgs=("${BUILD_PKGS[@]}")
case "$group" in
  build) ;;
  test) pkgs+=("${TEST_PKGS[@]}") ;;
  bench) pkgs+=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

# The front end needs Node.js and npm; Debian 12 ships both (Node 18). A newer Node
# from elsewhere is fine and is left alone.
if ! command -v npm >/dev/null 2>&1; then
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  pkgs+=(npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "正在安装系统软件包: ${missing[*]}" >&2
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "需要 root 或 sudo 来安装: ${missing[*]}" >&2; exit 1; }
  SUDO=(sudo)
fi
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
# Refresh the package lists only when they are missing or older than a day.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
  "${APT[@]}" update -q
fi
"${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"
