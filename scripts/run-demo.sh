#!/usr/bin/env bash
# Installs what is needed, builds, and runs a whole update on a local sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
bash scripts/demo.sh build
