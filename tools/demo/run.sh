#!/bin/bash
# The main job on a simulated appliance: a complete system update of the
# junior platform. Builds the tree, creates a flash with the junior layout and
# old boot images (flash simulator), an appliance root with version records and
# a data volume, and a package one build newer whose kernel outgrows its
# partition (so erase blocks are moved), then runs updater in the appliance
# sandbox while drawing the progress bar a front end would draw from
# /tmp/update.progress. Ends with the exit status, the FIS directory before and
# after, the update log and the staged files.
#
#   tools/demo/run.sh                   the junior platform (boot images in flash)
#   tools/demo/run.sh --boot-partition  the boot-partition platform (boot images
#                                       on an ext2 boot partition, boot loader in flash)
#   tools/demo/run.sh --single-device   the single-device flash layout: msys-update
#                                       re-partitions one device of eight partitions
set -euo pipefail
platform=junior
case "${1:-}" in
  "") ;;
  --boot-partition) platform=boot ;;
  --single-device) platform=single ;;
  *) echo "usage: $0 [--boot-partition|--single-device]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
src="$PWD"
bash scripts/build.sh >/dev/null
build="$src/${BUILD_DIR:-build}"
sandbox="$build/tools/sandbox/sandbox"
flashsim="$build/tools/flashsim/flashsim"
updpkg="$build/tools/updpkg/updpkg"
start=$SECONDS

work=$(mktemp -d /tmp/xeto-demo-XXXXXX)
mnt="$work/mnt"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then
    umount "$mnt" || umount -l "$mnt" || true
    for _ in $(seq 50); do [ -e "$work/flashsim.pid" ] || break; sleep 0.1; done
  fi
  [ -f "$work/cleanup" ] && bash "$work/cleanup"
  rm -rf "$work"
}
trap cleanup EXIT

# The front end's view: stage letter and percent from the progress record.
declare -A stage_name=([A]="analysing" [P]="writing boot images" [C]="staging" [R]="finished")
draw() {
  local rec stage value bar
  rec=$(head -c 12 "$work/root/tmp/update.progress" 2>/dev/null || true)
  stage=${rec%%:*}
  value=${rec#*:}; value=${value%%:*}
  [[ "$value" =~ ^-?[0-9]+$ ]] || return 0
  local pct=$value
  [ "$stage" = R ] && ((pct == 0)) && pct=100
  ((pct < 0)) && pct=0
  ((pct > 100)) && pct=100
  bar=$(printf '%*s' $((pct / 4)) '' | tr ' ' '#')
  printf '\r  [%-25s] %3d%%  %-20s (%s)   ' "$bar" "$pct" "${stage_name[$stage]:-$stage}" "$stage:$value"
}

# Runs updater (or the command in update_cmd) in the sandbox with the given
# launcher options while drawing the progress bar; then stops the flash
# simulator and dumps the flash. Sets rc to the command's exit status.
update_cmd=(/volume1/upd@te/updater)
run_update() {
  "$sandbox" --root "$work/root" --volume /volume1:64M --syslog "$work/syslog" "$@" \
    -- "${update_cmd[@]}" >"$work/output" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do draw; sleep 0.1; done
  set +e
  wait "$pid"
  rc=$?
  set -e
  draw
  echo
  echo "exit status: $rc"
  if [ "$rc" != 0 ]; then
    echo "== What the update's commands printed"; cat "$work/output"
    echo "== System log"; cat "$work/syslog"
  fi
  umount "$mnt"
  for _ in $(seq 50); do [ -e "$work/flashsim.pid" ] || break; sleep 0.1; done
  "$flashsim" dump "$work/flash.img" >"$work/dump-after"
}

if [ "$platform" = boot ]; then
  source "$src/tools/demo/boot_partition.sh"
  exit
fi
if [ "$platform" = single ]; then
  source "$src/tools/demo/single_device.sh"
  exit
fi

# ---- the flash: junior layout, old images -----------------------------------
head -c 200000 /dev/urandom >"$work/old-redboot"
head -c 1500000 /dev/urandom >"$work/old-zimage"
head -c 3000000 /dev/urandom >"$work/old-rd"
head -c 100000 /dev/urandom >"$work/old-vendor"
"$flashsim" format "$work/flash.img" --layout "$src/tools/flashsim/layouts/junior.layout" \
  --image "RedBoot=$work/old-redboot" --image "zImage=$work/old-zimage" \
  --image "rd.gz=$work/old-rd" --image "vendor=$work/old-vendor"
"$flashsim" dump "$work/flash.img" >"$work/dump-before"

# ---- the appliance -----------------------------------------------------------
root="$work/root"
pkg="$root/volume1/upd@te"
mkdir -p "$root"/{etc/sfdisk,etc.defaults,tmp,var/log,initrd,proc/sys/kernel} "$pkg" "$mnt"
echo 0 >"$root/proc/sys/kernel/xeto_dyn_module"
echo "/dev/hda1 63 2097214 2097152 83 Linux" >"$root/etc/sfdisk/1"
printf 'unique="xeto_x1_junior"\nsupportraid="no"\n' >"$root/etc.defaults/xetoinfo.conf"
printf 'majorversion="4"\nminorversion="1"\nbuildphase="1"\nbuildnumber="3790"\n' \
  >"$root/etc.defaults/VERSION"

# ---- the package: build 3798; the new kernel needs two more erase blocks ------
in="$work/in"
mkdir -p "$in/rootfs/etc" "$in/packages"
head -c $((0x200000 + 100000)) /dev/urandom >"$in/zImage"
head -c 3500000 /dev/urandom >"$in/rd.bin"
echo "the new root file system" >"$in/rootfs/etc/motd"
echo "an add-on package" >"$in/packages/addon.spk"
echo "index database" | xz -c >"$in/indexdb.tgz"
rmdir "$pkg"
"$updpkg" create --unique xeto_x1_junior --major 4 --minor 1 --phase 2 --build 3798 \
  --image "zImage=$in/zImage" --image "rd.bin=$in/rd.bin" --rootfs "$in/rootfs" \
  --packages "$in/packages" --indexdb "$in/indexdb.tgz" --updater "$build/updater" "$pkg"
"$updpkg" check --model xeto_x1_junior "$pkg"
echo "== The package's VERSION (made by updpkg create)"
cat "$pkg/VERSION"
echo "== What the update will do (updpkg plan, from the flash image)"
"$updpkg" plan --flash "$work/flash.img" "$pkg"
echo

# ---- run ---------------------------------------------------------------------
"$flashsim" serve "$work/flash.img" "$mnt" --pidfile "$work/flashsim.pid"
binds=()
for i in 0 1 2 3 4 5; do binds+=(--bind "$mnt/mtd$i:/dev/mtd$i"); done
binds+=(--bind "$mnt/proc_mtd:/proc/mtd")

echo "updater: system update from build 3790 to 3798 on a simulated junior appliance"
run_update --shims "$src/tools/demo/shims" "${binds[@]}"

echo
echo "== FIS directory before"
grep '^entry' "$work/dump-before"
echo "== FIS directory after (zImage grew by two erase blocks, rd.gz moved up)"
grep '^entry' "$work/dump-after"
echo
echo "== Update log (/var/log/xetoupdate.log)"
cat "$root/var/log/xetoupdate.log"
echo
echo "== Staged for the next boot (/volume1)"
(cd "$root/volume1" && ls -ld XetoUpgrade* && ls -l XetoUpgradePackages)
echo
echo "== Backup directory removed: $([ -e "$pkg/b@ckup" ] && echo no || echo yes)"
echo "demo finished in $((SECONDS - start)) s"
exit "$rc"
