#!/bin/bash
# The whole power-cut study: for both update kinds of tests/system/
# power_cut_test.cpp, a cut after every flash operation K of the update, the
# state it leaves and the outcome of the next run, written as markdown to
# $1 (default build/powercut-study.md). Needs the host build (scripts/build.sh)
# and root. XETO_POWERCUT_STRIDE=N runs every Nth cut point only. CI runs
# the sampled cut points of the test only (timing in the README).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="$(realpath -m "${1:-$build/powercut-study.md}")"
echo "# Power cut after every flash operation of a junior update" >"$out"
start=$SECONDS
XETO_POWERCUT_ALL=1 XETO_POWERCUT_TABLE="$out" "$build/tests/power_cut_test" \
  --gtest_filter='PowerCut.*'
echo "powercut-study: $((SECONDS - start)) s, table in $out"
