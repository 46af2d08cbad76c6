#!/usr/bin/env bash
# Installs the Debian packages that the build and the demo need; with --tests also those that
# the tests start or check against (servers, peers, sanitizers, the display).
#   install-deps.sh [--tests]
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n fonts-wqy-zenhei
  zlib1g-dev libsodium-dev libssl-dev libzstd-dev liblzma-dev libzydis-dev libdivsufsort-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libsqlite3-dev binutils
  # Configuring also sets up the test fixtures: their linkers, converter and signer.
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 imagemagick minisign
  # The patch tests compile a program as PE32+ and PE32.
  g++-mingw-w64-x86-64 g++-mingw-w64-i686
  nginx curl
)
if [ "${1:-}" = --tests ]; then
  packages+=(
    git time haproxy openssl tinyproxy prometheus chromium
    xvfb xauth x11-utils
    clang-format clang libclang-rt-14-dev
    dpkg-dev systemd
    bsdiff xdelta3 zstd
    # The latency benchmark races the updater against it.
    aria2
  )
fi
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
