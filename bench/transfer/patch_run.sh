#!/usr/bin/env bash
# Bytes on the wire and time of a whole update from an old installation to a new release, with
# and without patches, over HTTP (nginx) and TCP (pellucidsync-server) on loopback:
#   bench/transfer/patch_run.sh BUILD_DIR [OLD_RELEASE NEW_RELEASE [ROUNDS]]
# The releases are folders of files; by default the two builds of this project's programs and
# of libssl that bench/patch/run.sh prepares in /var/tmp/pellucidsync-patch-bench/inputs.
# The new release is published twice: plain, and with --previous OLD_RELEASE. Each round starts
# pellucidsync-cli on a fresh copy of the old installation and answers Yes; the wire bytes are
# nginx's $bytes_sent (headers included) and the server's pellucidsync_sent_bytes_total.
# Goal: with patches, at most 15 % of the bytes of the full packages.
set -euo pipefail
build=$(cd "${1:?usage: patch_run.sh BUILD_DIR [OLD_RELEASE NEW_RELEASE [ROUNDS]]}" && pwd)
inputs=/var/tmp/pellucidsync-patch-bench/inputs
old=$(cd "${2:-$inputs/old}" && pwd)
new=$(cd "${3:-$inputs/new}" && pwd)
rounds=${4:-3}
cli=$build/bin/pellucidsync-cli
server=$build/bin/pellucidsync-server
publish=$build/bin/pellucidsync-publish
work=$(mktemp -d /var/tmp/pellucid-patch-run.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
http_port=$(free_port)
base="http://127.0.0.1:$http_port"
mkdir -p "$work/served/full" "$work/served/patch" "$work/nginx/tmp"
"$publish" "$new" "$work/served/full" --base-url "$base/full/" >"$work/publish-full.txt"
"$publish" "$new" "$work/served/patch" --base-url "$base/patch/" --previous "$old" \
  >"$work/publish-patch.txt"
sed 's/^/publish: /' "$work/publish-patch.txt"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; $user_line
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format wire '\$bytes_sent';
  access_log $work/nginx/access.log wire; default_type application/octet-stream; sendfile on;
  client_body_temp_path $work/nginx/tmp/body; proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi; uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$http_port; root $work/served; }
}
CONF
nginx -q -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

declare -A tcp_port metrics_port
for kind in full patch; do
  tcp_port[$kind]=$(free_port)
  metrics_port[$kind]=$(free_port)
  "$server" --root "$work/served/$kind" --listen "127.0.0.1:${tcp_port[$kind]}" \
    --metrics "127.0.0.1:${metrics_port[$kind]}" 2>"$work/server-$kind.log" &
  pids+=($!)
done
for _ in $(seq 100); do
  curl -s --noproxy '*' -o /dev/null "$base/full/Download/update.txt" &&
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:${metrics_port[patch]}/metrics" &&
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:${metrics_port[full]}/metrics" && break
  sleep 0.05
done

sent_by_server() {
  curl -s --noproxy '*' "http://127.0.0.1:${metrics_port[$1]}/metrics" |
    awk '/^pellucidsync_sent_bytes_total / {printf "%d", $2}'
}

# A fresh copy of the old installation, set up for one transport and one published folder.
install_old() {
  local transport=$1 kind=$2 app=$work/app
  rm -rf "$app" && mkdir -p "$app/DownLoad"
  cp -a "$old/." "$app/"
  if [ "$transport" = http ]; then
    printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=1\r\nURL=%s/%s/\r\nProxy=none\r\n' \
      "$base" "$kind" >"$app/Client.ini"
  else
    printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=2\r\nURL=127.0.0.1 %s\r\n' \
      "${tcp_port[$kind]}" >"$app/Client.ini"
  fi
  printf '#!/bin/sh\nexit 0\n' >"$app/Upgrade.exe"
  chmod +x "$app/Upgrade.exe"
}

# One whole run: prints "BYTES NANOSECONDS"; fails when a file did not arrive as released.
run_once() {
  local transport=$1 kind=$2 before t0 t1 bytes
  install_old "$transport" "$kind"
  sync
  : >"$work/nginx/access.log"
  [ "$transport" = tcp ] && before=$(sent_by_server "$kind")
  t0=$(date +%s%N)
  "$cli" --app-dir "$work/app" --yes Sorvantdesk.exe >"$work/cli.log" 2>&1 || {
    cat "$work/cli.log" >&2
    return 1
  }
  t1=$(date +%s%N)
  if [ "$transport" = http ]; then
    sleep 0.1
    bytes=$(awk '{s += $1} END {printf "%d", s}' "$work/nginx/access.log")
  else
    bytes=$(($(sent_by_server "$kind") - before))
  fi
  (cd "$new" && find . -type f) | while read -r f; do
    cmp -s "$new/$f" "$work/app/DownLoad/$f" || { echo "differs: $f" >&2; exit 1; }
  done
  echo "$bytes $((t1 - t0))"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-5s %-8s %14s %10s\n' transport listing "wire bytes" "median s"
for transport in http tcp; do
  for kind in full patch; do
    : >"$work/rounds.txt"
    for _ in $(seq "$rounds"); do run_once "$transport" "$kind" >>"$work/rounds.txt"; done
    bytes=$(awk '{print $1}' "$work/rounds.txt" | median)
    seconds=$(awk '{print $2 / 1e9}' "$work/rounds.txt" | median)
    printf '%-9s %-8s %14d %10.2f\n' "$transport" "$kind" "$bytes" "$seconds"
    echo "$transport $kind $bytes $seconds" >>"$work/results.txt"
  done
done
awk '{b[$1 " " $2] = $3; t[$1 " " $2] = $4}
  END {
    for (tr in b) if (tr ~ / full$/) {
      split(tr, p, " ");
      printf "%-9s patches fetch %.1f %% of the full packages'"'"' wire bytes (goal <= 15 %%), time %.2f of the full run\n",
        p[1], 100 * b[p[1] " patch"] / b[tr], t[p[1] " patch"] / t[tr];
    }
  }' "$work/results.txt"
