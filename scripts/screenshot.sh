#!/usr/bin/env bash
# Shows the real updater window on a virtual X display and saves a screenshot:
#   screenshot.sh [BUILD_DIR] [OUT.png] [LTYPE] [SCENE]
# OUT.png is the whole screen; OUT-window.png is the window's client area. The program runs
# on a scratch folder whose Client.ini names no transport, so the window stays on its list
# page without fetching anything. LTYPE (for example 1033) picks a language library from
# BUILD_DIR/bin/locales; without it the built-in Chinese texts are shown. SCENE (list,
# download or handover) shows the window as a run leaves it at that moment instead, fed by
# BUILD_DIR/tests/window/window_scenes with the run's texts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$(realpath -m "${2:-$PWD/pellucidsync-window.png}")
ltype=${3:-2052}
scene=${4:-}
program="$build/bin/pellucidsync"
args=(Sorvantdesk.exe)
if [ -n "$scene" ]; then
  program="$build/tests/window/window_scenes"
  args=("$scene" "$ltype")
fi
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }

screen_w=800
screen_h=600
client_w=502
client_h=271

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
# Client.ini is GBK, as the client writes it.
printf '[在线升级]\r\nDownLoadType=7\r\nURL=http://127.0.0.1/\r\n[Language]\r\nLType=%s\r\n' \
  "$ltype" | iconv -f UTF-8 -t GBK >"$folder/Client.ini"
if [ "$ltype" != 2052 ]; then
  library="$build/bin/locales/VQZRes$ltype.dll"
  [ -f "$library" ] || { echo "no language library $library" >&2; exit 1; }
  mkdir "$folder/locales"
  cp "$library" "$folder/locales/"
fi

cat >"$folder/shoot.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
program=$1 out=$2 crop=$3
shift 3
"$program" "$@" &
pid=$!
# Wait until the window is mapped and painted.
for _ in $(seq 50); do
  xwininfo -root -tree 2>/dev/null | grep -q "\"$(basename "$program")\"" && break
  sleep 0.1
done
sleep 1
import -window root "$out"
import -window root -crop "$crop" +repage "${out%.png}-window.png"
kill "$pid"
wait "$pid" || true
EOF
chmod +x "$folder/shoot.sh"

# The window centres its client area on the screen (there is no window manager).
crop="${client_w}x${client_h}+$(((screen_w - client_w) / 2))+$(((screen_h - client_h) / 2))"
PELLUCIDSYNC_APP_DIR="$folder" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 ${screen_w}x${screen_h}x24" "$folder/shoot.sh" "$program" "$out" "$crop" "${args[@]}"
echo "screenshot: $out and ${out%.png}-window.png"
