#!/bin/bash
# All tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-asan}" bash scripts/build.sh -DXETO_SANITIZE=address,undefined
cd "${BUILD_DIR:-build-asan}"
ctest --output-on-failure -j"$(nproc)"
