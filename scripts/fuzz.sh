#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (with ASan and UBSan) in their own folder and runs
# each for a bounded time on a copy of its committed corpus, so the repository stays clean:
#   fuzz.sh DIR [extra cmake arguments...]     FUZZ_SECONDS=20 per target by default
# A crash, a broken invariant, a leak or a hang fails the run; the input that did it is kept
# in DIR/fuzz-findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "$1")
shift
seconds=${FUZZ_SECONDS:-20}

corpora=("$root"/tests/*/fuzz/corpus/*/)
targets=()
for corpus in "${corpora[@]}"; do targets+=("$(basename "$corpus")"); done

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELLUCIDSYNC_FUZZ=ON -DPELLUCIDSYNC_SANITIZE=ON -DPELLUCIDSYNC_BENCH=OFF \
  -DPELLUCIDSYNC_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j2 --target "${targets[@]}"

findings="$dir/fuzz-findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"
failed=()
for corpus in "${corpora[@]}"; do
  name=$(basename "$corpus")
  cp -r "$corpus" "$work/$name"
  echo "-- $name (${seconds} s, $(ls "$corpus" | wc -l) seeds)"
  # Targets that need files make them under TMPDIR, which goes with the copies.
  if ! (cd "$work" && TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -artifact_prefix="$findings/$name-" "$work/$name" >"$work/$name.log" 2>&1); then
    tail -n 40 "$work/$name.log"
    failed+=("$name")
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work/$name.log" | tail -n 1 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $findings)"
  exit 1
fi
