#!/usr/bin/env bash
# How soon Ctrl-C ends the wait for a busy server: pellucidsync-server refuses the run (one
# place per address, held by another connection) and asks it to come back in 60 s; once
# pellucidsync-cli prints its countdown it gets SIGINT, timed from the signal to the line that
# grants the close (the wait is over) and to the program's exit.
#   bench/transfer/busy_cancel.sh BUILD_DIR [ROUNDS]
# Goal: the close granted within 100 ms in every round.
set -euo pipefail
build=$(cd "${1:?usage: busy_cancel.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-10}
work=$(mktemp -d /var/tmp/pellucid-busy-bench.XXXXXX)
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
mkdir -p "$work/served/Download" "$work/app"
printf '[update]<FileCount>1</FileCount><FileName1>a.txt.Zzip</FileName1><Ver1></Ver1><Size1>10</Size1><Url1>http://127.0.0.1/Download/a.txt.Zzip</Url1>[/update]' \
  >"$work/served/Download/update.txt"
printf '[\xd4\xda\xcf\xdf\xc9\xfd\xbc\xb6]\r\nDownLoadType=2\r\nURL=127.0.0.1 %s\r\n' "$port" >"$work/app/Client.ini"

"$build/bin/pellucidsync-server" --root "$work/served" --listen "127.0.0.1:$port" \
  --max-per-address 1 --retry-after 60 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.05; done
# The one place of 127.0.0.1.
exec 3<>"/dev/tcp/127.0.0.1/$port"
sleep 0.2

closes=()
exits=()
ms_text() { printf '%d.%03d ms' $(($1 / 1000)) $(($1 % 1000)); }
for round in $(seq "$rounds"); do
  rm -f "$work/out.txt"
  "$build/bin/pellucidsync-cli" --app-dir "$work/app" Sorvantdesk.exe </dev/null >"$work/out.txt" 2>&1 &
  cli=$!
  until grep -qs '^wait: ' "$work/out.txt"; do sleep 0.005; done
  start=$(date +%s%N)
  kill -INT "$cli"
  until grep -qs -- '-> Yes' "$work/out.txt"; do sleep 0.001; done
  closed=$(( ($(date +%s%N) - start) / 1000 ))
  status=0
  wait "$cli" || status=$?
  exited=$(( ($(date +%s%N) - start) / 1000 ))
  closes+=("$closed")
  exits+=("$exited")
  echo "round $round: close granted after $(ms_text "$closed"), exit $status after $(ms_text "$exited")"
done
summary() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "min $(ms_text "$(echo "$sorted" | head -1)")," \
    "median $(ms_text "$(echo "$sorted" | sed -n "$((($# + 1) / 2))p")")," \
    "max $(ms_text "$(echo "$sorted" | tail -1)")"
}
echo "SIGINT -> close granted: $(summary "${closes[@]}") (goal: under 100 ms)"
echo "SIGINT -> exit:          $(summary "${exits[@]}")"
