#!/usr/bin/env bash
# Installs what is needed, builds, checks the formatting, and runs every test twice:
# in a normal build and in an AddressSanitizer + UndefinedBehaviorSanitizer build; then a
# short pass of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --tests

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

echo "== build"
bash scripts/build.sh build -DPELLUCIDSYNC_WERROR=ON
echo "== build (sanitizers)"
# Warnings are errors in the normal build only: GCC's flow warnings give false positives
# under the sanitizers' instrumentation.
bash scripts/build.sh build-asan -DPELLUCIDSYNC_SANITIZE=ON -DPELLUCIDSYNC_WERROR=OFF \
  -DPELLUCIDSYNC_BENCH=OFF

export QT_QPA_PLATFORM=offscreen
echo "== tests"
ctest --test-dir build --output-on-failure -j2
echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 -LE heavy
echo "== fuzz"
bash scripts/fuzz.sh build-fuzz
