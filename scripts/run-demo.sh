#!/usr/bin/env bash
# Installs what is needed, builds what the demo runs, and runs a whole update on a local sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# The programs demo.sh starts and the sample files it copies; scripts/test.sh builds the rest
# in the same folder.
bash scripts/build.sh build --target pellucidsync pellucidsync-cli pellucidsync-publish \
  pellucidsync_fixture_files
bash scripts/demo.sh build
