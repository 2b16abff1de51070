#!/bin/bash
# End-to-end time of a whole system update by the real updater on the junior
# platform with two 16 MiB images, on a simulated 40 MiB flash in the
# appliance sandbox: package analysis, backup of every partition, write with
# read-back and directory rewrite, staging (no archive: the floor has no
# decompression either), configuration, final report. The floor is the
# same flash bytes moved by dd and compared by cmp on the same simulated
# flash in the same run. The result is read as the ratio updater / floor.
# (bench/flash_engine_bench.sh measures the flash stages alone, with their
# peak resident size.)
#
#   cmake --build build --target flashsim sandbox updater
#   sudo bench/update_bench.sh [BUILD_DIR] [RUNS]      (default: build 3)
#
# Needs root and /dev/fuse, like the sandbox scenarios.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
sim=$build/tools/flashsim/flashsim
sandbox=$build/tools/sandbox/sandbox
updater=$build/updater
for f in "$sim" "$sandbox" "$updater"; do
  [ -x "$f" ] || { echo "update_bench: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/update_bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mib=$((1 << 20))
head -c $((8 * mib)) /dev/urandom >"$work/old_zimage"
head -c $((12 * mib)) /dev/urandom >"$work/old_rd"
cat >"$work/flash.layout" <<EOF
flash 40M
erase 64K
fis "FIS Directory"
part "RedBoot"         0x0000000 0x0040000 locked
part "zImage"          0x0040000 0x1000000 image=$work/old_zimage locked
part "rd.gz"           0x1040000 0x1000000 image=$work/old_rd locked
part "vendor"          0x2040000 0x0020000 locked
part "RedBoot Config"  0x2060000 0x0010000 locked
part "FIS Directory"   0x2070000 0x0010000 locked
EOF

root=$work/root
mkdir -p "$work/mnt" "$root/etc" "$root/etc.defaults" "$root/var/log" "$root/initrd" \
  "$root/proc/sys/kernel" "$root/volume1/upd@te"
install -d -m 1777 "$root/tmp"
echo 0 >"$root/proc/sys/kernel/xeto_dyn_module"
# The new images fill their partitions exactly.
head -c $((16 * mib)) /dev/urandom >"$root/volume1/upd@te/zImage"
head -c $((16 * mib)) /dev/urandom >"$root/volume1/upd@te/rd.bin"
cp "$updater" "$root/volume1/upd@te/updater"
mkdir -p "$root/etc/sfdisk"
echo "/dev/hda1 63 2097214 2097152 83 Linux" >"$root/etc/sfdisk/1"
printf 'unique="xeto_x1"\nsupportraid="no"\n' >"$root/etc.defaults/xetoinfo.conf"
printf 'majorversion="4"\nminorversion="1"\nbuildphase="1"\nbuildnumber="3790"\n' \
  >"$root/etc.defaults/VERSION"
printf 'unique="xeto_x1"\nmajorversion="4"\nminorversion="1"\nbuildphase="2"\nbuildnumber="3798"\nextractsize="1024"\npackageextractsize="0"\nindexdbextractsize="0"\n' \
  >"$root/volume1/upd@te/VERSION"

run_sandbox() {
  local args=(--root "$root" --volume /volume1:160M
              --shims "$(cd "$(dirname "$0")/.." && pwd)/tools/demo/shims")
  for k in 0 1 2 3 4 5; do args+=(--bind "$work/mnt/mtd$k:/dev/mtd$k"); done
  "$sandbox" "${args[@]}" -- "$@"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

floor_script='
set -e
mkdir -p /volume1/floor
for k in 0 1 2 3 4 5; do dd if=/dev/mtd$k of=/volume1/floor/mtd_$k bs=16384 status=none; done
dd if=/volume1/upd@te/zImage of=/dev/mtd1 bs=16384 status=none
dd if=/volume1/upd@te/rd.bin of=/dev/mtd2 bs=16384 status=none
cmp -n 16777216 /volume1/upd@te/zImage /dev/mtd1
cmp -n 16777216 /volume1/upd@te/rd.bin /dev/mtd2
rm -rf /volume1/floor'

total_engine=0
total_floor=0
for run in $(seq 1 "$runs"); do
  "$sim" format "$work/flash.img" --layout "$work/flash.layout"
  "$sim" serve "$work/flash.img" "$work/mnt" --pidfile "$work/pid" </dev/null >/dev/null
  pid=$(cat "$work/pid")

  t0=$(now_ms)
  set +e
  run_sandbox /volume1/upd@te/updater >"$work/engine.out" 2>&1
  status=$?
  set -e
  t1=$(now_ms)
  if [ "$status" != 0 ]; then
    cat "$work/engine.out" >&2
    echo "update_bench: update failed with status $status" >&2
    exit 1
  fi
  # The partitions now hold the new images: writing them again leaves the
  # same bytes, so cmp compares the whole length.
  t2=$(now_ms)
  run_sandbox /bin/sh -c "$floor_script"
  t3=$(now_ms)

  engine=$((t1 - t0))
  floor=$((t3 - t2))
  total_engine=$((total_engine + engine))
  total_floor=$((total_floor + floor))
  printf 'run %d: updater %d ms, dd/cmp floor %d ms\n' "$run" "$engine" "$floor"

  umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  pid=
done
awk -v e="$total_engine" -v f="$total_floor" \
  'BEGIN { printf "updater / floor = %.2f for 2 x 16 MiB images\n", e / f }'
