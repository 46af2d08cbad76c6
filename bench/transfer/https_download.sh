#!/usr/bin/env bash
# Times pellucidsync-cli downloading one large package over HTTPS from nginx on loopback
# against curl fetching the same file to the same disk, in alternating rounds, and reports
# the ratios of the best and of the median rounds and the CLI's peak memory.
#   bench/transfer/https_download.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
# Goals: at least 0.8 of curl's throughput, peak memory under 64 MiB.
set -euo pipefail
build=$(cd "${1:?usage: https_download.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}" && pwd)
size_mib=${2:-1024}
rounds=${3:-3}
cli=$build/bin/pellucidsync-cli
work=$(mktemp -d /var/tmp/pellucid-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
mkdir -p "$work/served/Download" "$work/app/DownLoad" "$work/nginx/tmp" "$work/pki"

# A CA and a certificate for localhost, trusted by both contenders.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$work/pki/ca.key" -out "$work/pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$work/pki/server.key" -out "$work/pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$work/pki/ext.cnf"
openssl x509 -req -in "$work/pki/server.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/pki/ext.cnf" -out "$work/pki/server.pem" 2>/dev/null

# Only the transfer is measured: the package holds random bytes, and its unpacking, which
# follows the download, fails at once on them.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/served/Download/big.bin.Zzip"
bytes=$(stat -c %s "$work/served/Download/big.bin.Zzip")
base="https://localhost:$port/"
printf '[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>big.bin.Zzip</FileName1><Ver1></Ver1><Size1>%s</Size1><Url1>%sDownload/big.bin.Zzip</Url1>\r\n[/update]\r\n' \
  "$bytes" "$base" >"$work/served/Download/update.txt"
printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=1\r\nURL=%s\r\nCAFile=%s\r\nProxy=none\r\n' \
  "$base" "$work/pki/ca.pem" >"$work/app/Client.ini"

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
  server {
    listen 127.0.0.1:$port ssl; root $work/served;
    ssl_certificate $work/pki/server.pem; ssl_certificate_key $work/pki/server.key;
  }
}
CONF
nginx -q -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
curl_get() { curl -s --noproxy '*' --cacert "$work/pki/ca.pem" "$@"; }
for _ in $(seq 100); do curl_get -o /dev/null "$base" && break; sleep 0.05; done

now() { date +%s%N; }
package="$work/app/DownLoad/big.bin.Zzip"

# Each round starts with the previous round's writes on disk, so neither side pays for the
# other's write-back.
curl_round() {
  local t0
  sync
  t0=$(now)
  curl_get -o "$work/curl.bin" "${base}Download/big.bin.Zzip"
  echo $(($(now) - t0))
  rm -f "$work/curl.bin"
}

# The CLI's transfer is timed by its own run log, from the HEAD request to the last byte
# (connections and handshakes included, as in curl's time): a watcher polling the file from
# the shell would take CPU from the CLI that curl's rounds keep.
cli_round() {
  rm -f "$package"
  sync
  /usr/bin/time -v -o "$work/time.txt" "$cli" --app-dir "$work/app" --no Sorvantdesk.exe \
    >"$work/cli.log" 2>&1 || true
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt" >>"$work/peak.txt"
  sed -n 's/.* transfer: .* bytes in \([0-9]*\) ms, complete$/\1000000/p' \
    "$work/app/DownLoad/pellucidsync.log" | tail -1
}

# A first curl run warms the page cache for both contenders.
curl_round >/dev/null
: >"$work/curl.txt"
: >"$work/cli.txt"
: >"$work/peak.txt"
for round in $(seq "$rounds"); do
  curl_round >>"$work/curl.txt"
  cli_round >>"$work/cli.txt"
  printf 'round %d  curl %.2f s  pellucidsync %.2f s\n' "$round" \
    "$(tail -1 "$work/curl.txt" | awk '{print $1 / 1e9}')" \
    "$(tail -1 "$work/cli.txt" | awk '{print $1 / 1e9}')"
done

median() { sort -n "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
minimum() { sort -n "$1" | head -1; }
awk -v b="$bytes" -v cmin="$(minimum "$work/curl.txt")" -v pmin="$(minimum "$work/cli.txt")" \
  -v cmed="$(median "$work/curl.txt")" -v pmed="$(median "$work/cli.txt")" \
  -v m="$(sort -n "$work/peak.txt" | tail -1)" -v r="$rounds" 'BEGIN {
  mib = b / 1048576;
  printf "size            %d MiB over HTTPS, %d rounds\n", mib, r;
  printf "curl            best %.0f MiB/s  median %.0f MiB/s\n", mib / (cmin / 1e9), mib / (cmed / 1e9);
  printf "pellucidsync    best %.0f MiB/s  median %.0f MiB/s\n", mib / (pmin / 1e9), mib / (pmed / 1e9);
  printf "ratio           best %.2f  median %.2f (goal >= 0.80)\n", cmin / pmin, cmed / pmed;
  printf "peak memory     %.1f MiB (goal < 64)\n", m / 1024;
}'
