#!/usr/bin/env bash
# The updater on a distant line: pellucidsync-cli over HTTP (nginx) and TCP (pellucidsync-server)
# beside curl with one keep-alive connection, curl --parallel and aria2c with as many
# connections as the updater keeps, each through delay_proxy.py (a round trip on loopback, and
# one more for each new connection's handshake). Many small packages (4-64 KB) and one large.
#   bench/transfer/latency.sh BUILD_DIR [RTT_MS...]          (default: 50)
#   COUNTS="200 1000" (empty: none)  LARGE_MB=200 (0: none)  CONNECTIONS=4  RATE=0 (bytes/s per direction)
# The updater's download is timed from its run log (its first transfer to the end of the
# downloads), the others as whole commands. Prints seconds and each one's ratio to
# curl --parallel (small packages) or to curl (the large one).
set -euo pipefail
build=$(cd "${1:?usage: latency.sh BUILD_DIR [RTT_MS...]}" && pwd)
shift
rtts=("${@:-50}")
[ $# -gt 0 ] && rtts=("$@")
read -r -a counts <<<"${COUNTS-200 1000}"
large_mb=${LARGE_MB:-200}
connections=${CONNECTIONS:-4}
rate=${RATE:-0}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /var/tmp/pellucid-latency.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "nothing listens on $1" >&2
  return 1
}
now_ns() { date +%s%N; }
seconds_since() { python3 -c "print(f'{($(now_ns) - $1) / 1e9:.2f}')"; }

# The run log's span from the first transfer to the end of the downloads, in seconds.
download_span() {
  python3 - "$1" <<'PY'
import sys, datetime
first = end = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    t = line[:23]
    if first is None and " transfer: " in line:
        first = datetime.datetime.strptime(t, "%Y-%m-%d %H:%M:%S.%f")
    if " stage: 1 -> 2" in line:
        end = datetime.datetime.strptime(t, "%Y-%m-%d %H:%M:%S.%f")
print(f"{(end - first).total_seconds():.2f}" if first and end else "-1")
PY
}

# "[在线升级]" in GBK, then the lines given.
client_ini() {
  mkdir -p "$1"
  { printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\n'; shift; for line in "$@"; do printf '%s\r\n' "$line"; done; } \
    >"$1/Client.ini"
}

start_servers() {  # served folder, rtt
  local served=$1 rtt=$2 nginx_port server_port
  nginx_port=$(free_port)
  server_port=$(free_port)
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; $([ "$(id -u)" = 0 ] && echo "user root;")
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log; default_type application/octet-stream; sendfile on;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$nginx_port; root $served; }
}
CONF
  nginx -q -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  "$build/bin/pellucidsync-server" --root "$served" --listen "127.0.0.1:$server_port" \
    2>"$work/server.log" &
  pids+=($!)
  python3 "$here/delay_proxy.py" "$http_port" "$nginx_port" "$rtt" "$rate" >"$work/proxy-http.log" &
  pids+=($!)
  python3 "$here/delay_proxy.py" "$tcp_port" "$server_port" "$rtt" "$rate" >"$work/proxy-tcp.log" &
  pids+=($!)
  for port in "$nginx_port" "$server_port" "$http_port" "$tcp_port"; do wait_port "$port"; done
}

stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  pids=()
}

# Random files of the sizes given, as a release folder.
make_release() {  # dir, count, smallest, largest
  python3 - "$@" <<'PY'
import os, random, sys
d, count, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.makedirs(d, exist_ok=True)
r = random.Random(count)
for i in range(1, count + 1):
    with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
        f.write(os.urandom(r.randint(low, high)))
PY
}

# One updater run; prints its download's seconds (-1 when it did not fetch everything).
run_cli() {  # app dir, expected files, Client.ini lines...
  local app=$1 expected=$2
  shift 2
  rm -rf "$app"
  client_ini "$app" "$@"
  "$build/bin/pellucidsync-cli" --app-dir "$app" --no Sorvantdesk.exe </dev/null >"$app.out" 2>&1 || true
  local got
  got=$(find "$app/DownLoad" -name '*.dat' | wc -l)
  if [ "$got" -ne "$expected" ]; then echo -1; return; fi
  download_span "$app/DownLoad/pellucidsync.log"
}

# One command's seconds over the package URLs; -1 when it did not fetch everything.
run_tool() {  # output dir, expected files, command...
  local out=$1 expected=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  local start
  start=$(now_ns)
  "$@" >"$out.log" 2>&1 || true
  local took
  took=$(seconds_since "$start")
  local got
  got=$(find "$out" -name '*.Zzip' | wc -l)
  if [ "$got" -ne "$expected" ]; then echo -1; else echo "$took"; fi
}

tool_lists() {  # served folder, count, output dir
  local served=$1 out=$3
  : >"$work/curl.config"
  : >"$work/aria2.list"
  for f in "$served"/Download/*.Zzip; do
    local name
    name=$(basename "$f")
    printf 'url = "http://127.0.0.1:%s/Download/%s"\noutput = "%s/%s"\n' "$http_port" "$name" "$out" "$name" >>"$work/curl.config"
    printf 'http://127.0.0.1:%s/Download/%s\n  out=%s\n' "$http_port" "$name" "$name" >>"$work/aria2.list"
  done
}

ratio() { python3 -c "a, b = $1, $2; print(f'{a / b:.2f}x' if a > 0 and b > 0 else '-')"; }

http_port=$(free_port)
tcp_port=$(free_port)
results=()
for rtt in "${rtts[@]}"; do
  for count in "${counts[@]}"; do
    case_dir="$work/small-$count"
    rm -rf "$case_dir"
    make_release "$case_dir/release" "$count" 4096 65536
    "$build/bin/pellucidsync-publish" "$case_dir/release" "$case_dir/served" \
      --base-url "http://127.0.0.1:$http_port/" --connections "$connections" >/dev/null
    start_servers "$case_dir/served" "$rtt"
    tool_lists "$case_dir/served" "$count" "$case_dir/tool"
    # curl first brings the packages into the page cache for everyone.
    curl_one=$(run_tool "$case_dir/tool" "$count" curl -sS --config "$work/curl.config")
    curl_par=$(run_tool "$case_dir/tool" "$count" curl -sS --parallel --parallel-max "$connections" --config "$work/curl.config")
    aria=$(run_tool "$case_dir/tool" "$count" aria2c -q -i "$work/aria2.list" -d "$case_dir/tool" \
      -j "$connections" -s 1 -x 1 --allow-overwrite=true --auto-file-renaming=false)
    http_spec=$(run_cli "$case_dir/app" "$count" "DownLoadType=1" "URL=http://127.0.0.1:$http_port/" "Connections=1")
    http_keep=$(run_cli "$case_dir/app" "$count" "DownLoadType=1" "URL=http://127.0.0.1:$http_port/" "Connections=1" "KeepAlive=1")
    http_n=$(run_cli "$case_dir/app" "$count" "DownLoadType=1" "URL=http://127.0.0.1:$http_port/")
    tcp=$(run_cli "$case_dir/app" "$count" "DownLoadType=2" "URL=127.0.0.1 $tcp_port")
    stop_servers
    for row in "cli HTTP as specified|$http_spec" "cli HTTP KeepAlive=1|$http_keep" \
      "cli HTTP $connections in flight|$http_n" "cli TCP|$tcp" "curl keep-alive|$curl_one" \
      "curl --parallel $connections|$curl_par" "aria2c -j $connections|$aria"; do
      name=${row%|*}
      took=${row#*|}
      results+=("$(printf '%6s ms  %5s files  %-26s %8s s  %8s of curl --parallel  %8s of curl keep-alive' \
        "$rtt" "$count" "$name" "$took" "$(ratio "$took" "$curl_par")" "$(ratio "$took" "$curl_one")")")
    done
    printf '%s\n' "${results[@]: -7}"
    rm -rf "$case_dir"
  done
  if [ "$large_mb" -gt 0 ]; then
    case_dir="$work/large"
    mkdir -p "$case_dir/release"
    head -c "$((large_mb * 1024 * 1024))" /dev/urandom >"$case_dir/release/f00001.dat"
    "$build/bin/pellucidsync-publish" "$case_dir/release" "$case_dir/served" \
      --base-url "http://127.0.0.1:$http_port/" --connections "$connections" >/dev/null
    start_servers "$case_dir/served" "$rtt"
    tool_lists "$case_dir/served" 1 "$case_dir/tool"
    curl_one=$(run_tool "$case_dir/tool" 1 curl -sS --config "$work/curl.config")
    curl_one=$(run_tool "$case_dir/tool" 1 curl -sS --config "$work/curl.config")
    aria=$(run_tool "$case_dir/tool" 1 aria2c -q -i "$work/aria2.list" -d "$case_dir/tool" \
      -s 1 -x 1 --allow-overwrite=true --auto-file-renaming=false)
    http_n=$(run_cli "$case_dir/app" 1 "DownLoadType=1" "URL=http://127.0.0.1:$http_port/")
    tcp=$(run_cli "$case_dir/app" 1 "DownLoadType=2" "URL=127.0.0.1 $tcp_port")
    stop_servers
    for row in "cli HTTP|$http_n" "cli TCP|$tcp" "curl|$curl_one" "aria2c|$aria"; do
      name=${row%|*}
      took=${row#*|}
      results+=("$(printf '%6s ms  %4s MiB  %-27s %8s s  %8s of curl' "$rtt" "$large_mb" "$name" "$took" "$(ratio "$took" "$curl_one")")")
    done
    printf '%s\n' "${results[@]: -4}"
    rm -rf "$case_dir"
  fi
done
echo
echo "round trip, case, client, download, ratios:"
printf '%s\n' "${results[@]}"
