#!/usr/bin/env bash
# Times pellucidsync-cli downloading one large package from nginx on loopback against curl
# fetching the same file to the same disk, and reports the CLI's peak memory.
#   bench/transfer/http_download.sh BUILD_DIR [SIZE_MIB]
# Goals: at least 0.8 of curl's throughput, peak memory under 64 MiB.
set -euo pipefail
build=$(cd "${1:?usage: http_download.sh BUILD_DIR [SIZE_MIB]}" && pwd)
size_mib=${2:-1024}
cli=$build/app/pellucidsync-cli
work=$(mktemp -d /var/tmp/pellucid-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
mkdir -p "$work/served/Download" "$work/app/DownLoad" "$work/nginx/tmp"
# Only the transfer is measured: the package holds random bytes, and its unpacking, which
# follows the download, fails at once on them.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/served/Download/big.bin.Zzip"
bytes=$(stat -c %s "$work/served/Download/big.bin.Zzip")
base="http://127.0.0.1:$port/"
printf '[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>big.bin.Zzip</FileName1><Ver1></Ver1><Size1>%s</Size1><Url1>%sDownload/big.bin.Zzip</Url1>\r\n[/update]\r\n' \
  "$bytes" "$base" >"$work/served/Download/update.txt"
printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=1\r\nURL=%s\r\n' "$base" >"$work/app/Client.ini"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; $user_line
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off; default_type application/octet-stream; sendfile on;
  client_body_temp_path $work/nginx/tmp/body; proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi; uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $work/served; }
}
CONF
nginx -q -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base" && break; sleep 0.05; done

now() { date +%s%N; }

# curl, twice: the first run warms the page cache for both contenders.
curl -s -o "$work/curl.bin" "${base}Download/big.bin.Zzip"
rm -f "$work/curl.bin"
t0=$(now)
curl -s -o "$work/curl.bin" "${base}Download/big.bin.Zzip"
curl_ns=$(($(now) - t0))
rm -f "$work/curl.bin"

# The CLI's transfer runs from the creation of the package file to its full size.
package="$work/app/DownLoad/big.bin.Zzip"
/usr/bin/time -v -o "$work/time.txt" "$cli" --app-dir "$work/app" --no Sorvantdesk.exe \
  >"$work/cli.log" 2>&1 &
cli_pid=$!
while [ ! -e "$package" ]; do sleep 0.002; done
t0=$(now)
while [ "$(stat -c %s "$package")" -lt "$bytes" ]; do sleep 0.002; done
cli_ns=$(($(now) - t0))
wait "$cli_pid" || true

peak_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
awk -v b="$bytes" -v c="$curl_ns" -v p="$cli_ns" -v m="$peak_kib" 'BEGIN {
  cm = b / 1048576 / (c / 1e9); pm = b / 1048576 / (p / 1e9);
  printf "size            %d MiB\n", b / 1048576;
  printf "curl            %.2f s  %.0f MiB/s\n", c / 1e9, cm;
  printf "pellucidsync    %.2f s  %.0f MiB/s\n", p / 1e9, pm;
  printf "ratio           %.2f (goal >= 0.80)\n", pm / cm;
  printf "peak memory     %.1f MiB (goal < 64)\n", m / 1024;
}'
