#!/bin/bash
# The whole power-cut study: for every update kind of tests/system/
# power_cut_test.cpp (the demo update, one without a ramdisk image, a group
# update, and an update whose roll-back is cut), a cut after every flash
# operation K, the state it leaves and the outcome of the next run; SIGKILL
# in every stage of the junior update (plain and group) and of the
# boot-partition update (tests/system/boot_interrupted_test.cpp), and a power cut
# at each copy, the verification and the staging of the boot-partition
# update (and in its put-back, its roll-back, and after a run whose partition
# stayed busy) with its disk as the cut left it; a second updater started in
# every stage. Written as markdown to $1 (default
# build/powercut-study.md). Needs the host build (scripts/build.sh) and root.
# XETO_POWERCUT_STRIDE=N runs every Nth cut point only. CI runs the sampled
# cut points of the tests only (timing in the README).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="$(realpath -m "${1:-$build/powercut-study.md}")"
echo "# Power cut after every flash operation of a junior update" >"$out"
start=$SECONDS
# A failed property fails the study, but the other parts still run.
status=0
XETO_POWERCUT_ALL=1 XETO_POWERCUT_TABLE="$out" "$build/tests/power_cut_test" \
  --gtest_filter='PowerCut.*' || status=1
cat >>"$out" <<'TABLE'

### boot-partition platform, SIGKILL at each stage

| case | progress seen | exit | install counter | re-run exit | re-run progress | result |
|---|---|---|---|---|---|---|
TABLE
XETO_POWERCUT_TABLE="$out" "$build/tests/boot_interrupted_test" \
  --gtest_filter='Stages/BootUpdateKilled.*' || status=1
cat >>"$out" <<'TABLE'

### boot-partition platform, power cut at each point

The disk after the cut is the boot partition's backing file as the cut found it: `lost` when none of
the mount's dirty cache had been written back, `written` when all of it had. Cuts joined by "then" are
consecutive runs; the re-run is the run after the last cut.

| case | write-back | progress at the cut | boot partition | disk after the cut | journal | re-run exit | re-run progress | result |
|---|---|---|---|---|---|---|---|---|
TABLE
XETO_POWERCUT_TABLE="$out" "$build/tests/boot_interrupted_test" \
  --gtest_filter='Points/BootUpdatePowerCut.*' || status=1
echo "powercut-study: $((SECONDS - start)) s, table in $out"
exit "$status"
