#!/bin/bash
# Builds the host tree and runs every test (unit and sandbox scenarios).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)"
