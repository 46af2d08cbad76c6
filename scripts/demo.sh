#!/usr/bin/env bash
# A whole update on a local sample: a release is published, served by nginx on loopback, and
# an old installation is updated from it, in the window when a display exists and in the
# terminal otherwise.   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/pellucid-demo.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fixtures=$build/tests/fixtures
release=$work/release
served=$work/served
app=$work/app

echo "== sample release in $release"
mkdir -p "$release/quotes" "$app/DownLoad" "$work/nginx/tmp"
cp "$fixtures/with_version.dll" "$release/Sorvantdesk.exe"
printf 'Release notes of 6.1.3.9\n' >"$release/readme.txt"
printf 'SH600000,10.52\nSZ000001,12.07\n' >"$release/quotes/markets.dat"
printf 'help pages of 6.1\n' >"$release/help6.1.chm"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
base="http://127.0.0.1:$port/"

echo "== publish"
"$build/bin/pellucidsync-publish" "$release" "$served" --base-url "$base"
cat "$served/Download/update.txt"

echo "== nginx on $base"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; $user_line
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format ranges '\$request \$status \$http_range \$body_bytes_sent';
  access_log $work/nginx/access.log ranges; default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body; proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi; uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $served; }
}
CONF
nginx -q -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base" && break; sleep 0.05; done

echo "== old installation in $app"
cp "$fixtures/comma_version.dll" "$app/Sorvantdesk.exe"
printf 'Release notes of 6.1.3.8\n' >"$app/readme.txt"
# "[在线升级]" in GBK, as the client writes it.
printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=1\r\nURL=%s\r\n' "$base" >"$app/Client.ini"
# Stands in for the real upgrader: moves the prepared files over the installation.
cat >"$app/Upgrade.exe" <<'STUB'
#!/bin/sh
echo "Upgrade.exe started with '$*' in $(pwd)" >upgrade.log
cp -R DownLoad/. . && rm -rf DownLoad/*
STUB
chmod +x "$app/Upgrade.exe"

if [ -n "${DISPLAY:-}" ]; then
  echo "== update in the window"
  PELLUCIDSYNC_APP_DIR="$app" "$build/bin/pellucidsync" Sorvantdesk.exe || true
else
  echo "== update in the terminal (no DISPLAY)"
  "$build/bin/pellucidsync-cli" --app-dir "$app" --yes Sorvantdesk.exe || true
fi
for _ in $(seq 50); do [ -e "$app/upgrade.log" ] && break; sleep 0.1; done

echo "== result"
echo "requests served:"
sed 's/^/  /' "$work/nginx/access.log"
if [ -e "$app/upgrade.log" ]; then cat "$app/upgrade.log"; else echo "Upgrade.exe was not started"; fi
status=0
for f in Sorvantdesk.exe readme.txt quotes/markets.dat; do
  if cmp -s "$release/$f" "$app/$f"; then echo "  updated: $f"; else echo "  NOT updated: $f"; status=1; fi
done
[ -e "$app/help.chm" ] && echo "  help file: help.chm"
exit "$status"
