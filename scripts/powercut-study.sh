#!/bin/bash
# The whole power-cut study: for every update kind of tests/system/
# power_cut_test.cpp (the demo update, one without a ramdisk image, a group
# update, and an update whose roll-back is cut), a cut after every flash
# operation K, the state it leaves and the outcome of the next run; SIGKILL
# in every stage of the junior update (plain and group) and of the
# boot-partition update (tests/system/boot_patch_test.cpp); a second updater
# started in every stage. Written as markdown to $1 (default
# build/powercut-study.md). Needs the host build (scripts/build.sh) and root.
# XETO_POWERCUT_STRIDE=N runs every Nth cut point only. CI runs the sampled
# cut points of the tests only (timing in the README).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="$(realpath -m "${1:-$build/powercut-study.md}")"
echo "# Power cut after every flash operation of a junior update" >"$out"
start=$SECONDS
XETO_POWERCUT_ALL=1 XETO_POWERCUT_TABLE="$out" "$build/tests/power_cut_test" \
  --gtest_filter='PowerCut.*'
cat >>"$out" <<'TABLE'

### boot-partition platform, SIGKILL at each stage

| case | progress seen | exit | install counter | re-run exit | re-run progress | result |
|---|---|---|---|---|---|---|
TABLE
XETO_POWERCUT_TABLE="$out" "$build/tests/boot_patch_test" --gtest_filter='Stages/BootUpdateKilled.*'
echo "powercut-study: $((SECONDS - start)) s, table in $out"
