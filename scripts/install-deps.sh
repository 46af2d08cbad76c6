#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  zlib1g-dev libsodium-dev libssl-dev libzstd-dev libdivsufsort-dev minisign libgtest-dev libgmock-dev libbenchmark-dev
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils
  nginx curl time haproxy libboost-dev openssl tinyproxy prometheus
  xvfb xauth x11-utils fonts-wqy-zenhei imagemagick
  clang-format clang libclang-rt-14-dev
  qt6-translations-l10n dpkg-dev systemd
  bsdiff xdelta3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
