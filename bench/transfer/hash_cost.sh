#!/usr/bin/env bash
# What checking a package's SHA-256 adds to a large download: pellucidsync-cli fetching one
# package from nginx on loopback, in alternate rounds with and without the hash in the list,
# timed from start to exit (list, download, check, the failing unpack of random bytes); then, from
# the run log, the transfer alone and the time from its end to the start of the unpacking (the
# pause before unpacking, in which the check runs, and any wait for the check beyond it).
#   bench/transfer/hash_cost.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
# Goal: the median run with the hash at most 10% slower than the median run without.
set -euo pipefail
build=$(cd "${1:?usage: hash_cost.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}" && pwd)
size_mib=${2:-1024}
rounds=${3:-5}
cli=$build/bin/pellucidsync-cli
work=$(mktemp -d /var/tmp/pellucid-hash-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
mkdir -p "$work/served/Download" "$work/app/DownLoad" "$work/nginx/tmp"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/served/Download/big.bin.Zzip"
bytes=$(stat -c %s "$work/served/Download/big.bin.Zzip")
hash=$(sha256sum "$work/served/Download/big.bin.Zzip" | cut -d' ' -f1)
base="http://127.0.0.1:$port/"
entry="<FileName1>big.bin.Zzip</FileName1><Ver1></Ver1><Size1>$bytes</Size1><Url1>${base}Download/big.bin.Zzip</Url1>"
printf '[update]\r\n<FileCount>1</FileCount>\r\n%s\r\n[/update]\r\n' "$entry" >"$work/plain.txt"
printf '[update]\r\n<FileCount>1</FileCount>\r\n%s<PackageHash1>%s</PackageHash1>\r\n[/update]\r\n' \
  "$entry" "$hash" >"$work/hashed.txt"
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
# Warms the page cache for both kinds of round.
curl -s -o /dev/null "${base}Download/big.bin.Zzip"

now() { date +%s%N; }
run_once() {
  cp "$work/$1.txt" "$work/served/Download/update.txt"
  rm -rf "$work/app/DownLoad" && mkdir "$work/app/DownLoad"
  # The previous round's writes go to disk first, so that no round pays for another's.
  sync
  local t0
  t0=$(now)
  "$cli" --app-dir "$work/app" --no Sorvantdesk.exe >"$work/$1.log" 2>&1 || true
  echo $(($(now) - t0)) >>"$work/$1.ns"
  local log="$work/app/DownLoad/pellucidsync.log"
  sed -n 's/.* transfer: .* bytes in \([0-9]*\) ms, complete$/\1000000/p' "$log" >>"$work/$1.transfer.ns"
  # Stamps read as milliseconds of the day: the transfer's end, then the first unpacking.
  awk '/ transfer: .* complete$/ { t = $2 } / log: .*big\.bin\.Zzip\.\.\.\.\.\.$/ && t != "" { u = $2 }
       function ms(x,   p) { split(x, p, ":"); return ((p[1] * 60 + p[2]) * 60 + p[3]) * 1000 }
       END { printf "%d000000\n", ms(u) - ms(t) }' "$log" >>"$work/$1.gap.ns"
}

: >"$work/plain.ns"
: >"$work/hashed.ns"
: >"$work/plain.transfer.ns"
: >"$work/hashed.transfer.ns"
: >"$work/plain.gap.ns"
: >"$work/hashed.gap.ns"
for _ in $(seq "$rounds"); do
  run_once plain
  run_once hashed
done
grep -q "hash mismatch" "$work/hashed.log" && { echo "the hashed run refused its package" >&2; exit 1; }

stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.0f %.0f\n", v[1], v[int((NR + 1) / 2)] }'; }
report() {
  local plain_min plain_median hashed_min hashed_median
  read -r plain_min plain_median < <(stats "$work/plain$2.ns")
  read -r hashed_min hashed_median < <(stats "$work/hashed$2.ns")
  awk -v what="$1" -v pm="$plain_min" -v pd="$plain_median" -v hm="$hashed_min" \
      -v hd="$hashed_median" 'BEGIN {
    printf "%s\n", what;
    printf "  without hash  min %.2f s  median %.2f s\n", pm / 1e9, pd / 1e9;
    printf "  with SHA-256  min %.2f s  median %.2f s\n", hm / 1e9, hd / 1e9;
    printf "  cost          min %+.1f%%  median %+.1f%% (goal <= 10%%)\n",
           (hm / pm - 1) * 100, (hd / pd - 1) * 100;
  }'
}
[ "$(wc -l <"$work/hashed.transfer.ns")" -eq "$rounds" ] ||
  { echo "a run did not complete its transfer" >&2; exit 1; }
echo "size $((bytes / 1048576)) MiB, $rounds rounds each, alternating"
report "whole run (start to exit)" ""
report "transfer (run log)" ".transfer"
report "transfer end to unpacking start, check included (run log)" ".gap"
