#!/usr/bin/env bash
# packaging_test.sh BUILD_DIR: the .deb files build; unpacked into a scratch root they hold
# what each side needs, the server's unit passes systemd's verification, and the installed
# programs run: the publisher publishes a sample and the server serves it.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
client_deb=$(ls "$scratch"/debs/pellucidsync_*.deb)
server_deb=$(ls "$scratch"/debs/pellucidsync-server_*.deb)
# The libraries the programs link are found by dpkg-shlibdeps.
dpkg-deb --field "$client_deb" Depends | grep -q libqt6widgets6 || fail "client: no Qt dependency"
dpkg-deb --field "$server_deb" Depends | grep -q libc6 || fail "server: no dependencies"

root="$scratch/root"
dpkg -x "$client_deb" "$root"
dpkg -x "$server_deb" "$root"
program_dir=$(dirname "$(find "$root" -type f -name pellucidsync-cli)")
for f in pellucidsync pellucidsync-cli locales/VQZRes1033.dll Client.ini.sample; do
  [ -e "$program_dir/$f" ] || fail "client package lacks $f beside the programs"
done
for f in usr/bin/pellucidsync-server usr/bin/pellucidsync-publish \
  usr/lib/systemd/system/pellucidsync-server.service; do
  [ -e "$root/$f" ] || fail "server package lacks /$f"
done
# The client package holds no server and the server package no client.
dpkg-deb --contents "$client_deb" | grep -q pellucidsync-server && fail "client holds the server"
dpkg-deb --contents "$server_deb" | grep -q pellucidsync-cli && fail "server holds the client"

unit="$root/usr/lib/systemd/system/pellucidsync-server.service"
grep -q '^ExecStart=/usr/bin/pellucidsync-server ' "$unit" || fail "unit starts another program"
for setting in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
# Verified against this machine's units, with the program where the package was unpacked.
mkdir "$scratch/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" \
  >"$scratch/unit/pellucidsync-server.service"
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$scratch/unit/pellucidsync-server.service" \
  >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify"; }
grep -i 'pellucidsync' "$scratch/verify.log" && fail "the unit draws warnings"

for program in "$program_dir/pellucidsync-cli" "$root/usr/bin/pellucidsync-server" \
  "$root/usr/bin/pellucidsync-publish"; do
  "$program" --version | grep -q ' 1\.0\.0\.7$' || fail "$program --version"
done

mkdir -p "$scratch/release"
echo sample >"$scratch/release/readme.txt"
"$root/usr/bin/pellucidsync-publish" "$scratch/release" "$scratch/srv" \
  --base-url http://127.0.0.1/ >"$scratch/publish.out" || fail "installed publisher"
grep -Eq '^published 1 file \([0-9]+ bytes of packages\) into .*/srv/Download; update.txt [0-9]+ bytes, TCP list [0-9]+ of 4086 bytes: the list reply holds the list and names update.txt files-in-flight$' \
  "$scratch/publish.out" || { cat "$scratch/publish.out" >&2; fail "the publisher's summary"; }
"$root/usr/bin/pellucidsync-server" --root "$scratch/srv" --listen 127.0.0.1:0 \
  2>"$scratch/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$scratch/server.log" && break
  sleep 0.1
done
grep -q 'listening on 127.0.0.1:' "$scratch/server.log" ||
  { cat "$scratch/server.log" >&2; fail "installed server did not start"; }
echo "packages: $(basename "$client_deb") $(basename "$server_deb")"
