#!/usr/bin/env bash
# Prepares the inputs of the patch benchmark and runs it:
#   run.sh BUILD_DIR [WORK_DIR [OLD_DIR NEW_DIR]...]
# Each OLD_DIR NEW_DIR gives more pairs: every file found under both with one relative name.
# With BUILDS=0 the project's own programs are left out (building them twice takes long).
# Inputs (kept in WORK_DIR, default /var/tmp/pellucidsync-patch-bench, and reused by the next
# run): pellucidsync-cli and pellucidsync-server built from two commits far apart
# (OLD_COMMIT, default the fuzz target for the header lines; NEW_COMMIT, default HEAD) as
# built (RelWithDebInfo) and stripped as they would ship, and libcrypto.so.3 / libssl.so.3
# from two versions of Debian's libssl3 (OLD_SSL, NEW_SSL).
# Chromium's Zucchini joins as a peer when ZUCCHINI names its program or when zucchini.sh has
# built it in WORK_DIR/zucchini.
# BUILD_DIR must hold a built bench/patch/pellucidsync_bench_patch.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
work=$(realpath -m "${2:-/var/tmp/pellucidsync-patch-bench}")
shift $(($# < 2 ? $# : 2))
old_commit=${OLD_COMMIT:-fbf83cc}
new_commit=${NEW_COMMIT:-HEAD}
old_ssl=${OLD_SSL:-3.0.17-1~deb12u2}
new_ssl=${NEW_SSL:-3.0.22-1~deb12u2}
export CCACHE_DIR=${CCACHE_DIR:-/work/.ccache}
zucchini=${ZUCCHINI:-$work/zucchini/zucchini}
if [ -x "$zucchini" ]; then export ZUCCHINI=$zucchini; else unset ZUCCHINI; fi

# The two programs of one commit, built from an exported tree (the repository stays untouched).
build_commit() {
  local side=$1 commit=$2 out="$work/inputs/$1"
  [ -f "$out/pellucidsync-server.stripped" ] && [ -f "$out/pellucidsync-cli.stripped" ] && return
  local src="$work/src-$side" dir="$work/build-$side"
  rm -rf "$src" && mkdir -p "$src" "$out"
  git -C "$root" archive "$commit" | tar -x -C "$src"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCIDSYNC_BENCH=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j1 --target pellucidsync-cli pellucidsync-server
  cp "$(find "$dir" -name pellucidsync-cli -type f -perm -u+x | head -n 1)" "$out/"
  cp "$(find "$dir" -name pellucidsync-server -type f -perm -u+x | head -n 1)" "$out/"
  strip -o "$out/pellucidsync-cli.stripped" "$out/pellucidsync-cli"
  strip -o "$out/pellucidsync-server.stripped" "$out/pellucidsync-server"
}

# The shared libraries of one version of Debian's libssl3.
fetch_ssl() {
  local side=$1 version=$2 out="$work/inputs/$1"
  [ -f "$out/libcrypto.so.3" ] && [ -f "$out/libssl.so.3" ] && return
  local deb="$work/deb-$side"
  rm -rf "$deb" && mkdir -p "$deb/x" "$out"
  (cd "$deb" && apt-get download "libssl3=$version" >/dev/null)
  dpkg-deb -x "$deb"/libssl3_*.deb "$deb/x"
  cp "$(find "$deb/x" -name libcrypto.so.3)" "$(find "$deb/x" -name libssl.so.3)" "$out/"
}

mkdir -p "$work/inputs"
names=(libcrypto.so.3 libssl.so.3)
if [ "${BUILDS:-1}" != 0 ]; then
  build_commit old "$old_commit"
  build_commit new "$new_commit"
  names=(pellucidsync-cli pellucidsync-server pellucidsync-cli.stripped
    pellucidsync-server.stripped "${names[@]}")
fi
fetch_ssl old "$old_ssl"
fetch_ssl new "$new_ssl"

pairs=()
for name in "${names[@]}"; do
  pairs+=("$work/inputs/old/$name" "$work/inputs/new/$name")
done
while [ $# -ge 2 ]; do
  old_dir=$(realpath "$1") new_dir=$(realpath "$2")
  shift 2
  while IFS= read -r relative; do
    [ -f "$new_dir/$relative" ] && pairs+=("$old_dir/$relative" "$new_dir/$relative")
  done < <(cd "$old_dir" && find . -type f | sort)
done
"$build/bench/patch/pellucidsync_bench_patch" "$work/scratch" "${pairs[@]}"
