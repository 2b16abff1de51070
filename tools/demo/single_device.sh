#!/bin/bash
# The single-device flash layout on a simulated appliance, run by
# tools/demo/run.sh --single-device. One 16 MiB device of 967 units holds
# eight kernel partitions (tools/flashsim/layouts/single.layout) with old
# images; the package's kernel outgrows its partition, so msys-update moves
# units from the ramdisk's partition, formats and re-partitions the device and
# rewrites all eight partitions (the package's images, and the saved old data
# elsewhere). The simulator's preload interposer carries the three
# single-device requests. Ends with the kernel's table before and after.
# Expects: src, build, sandbox, flashsim, work, draw and run_update (from run.sh).
set -euo pipefail
mnt="$work/mnt"
preload="$build/tools/flashsim/libflashsim_preload.so"

# ---- the flash: eight partitions with old data --------------------------------
images=()
for p in RedBoot:200000 zImage:1500000 rd.gz:3000000 vendor:100000 \
         "RedBoot Config:4096" "FIS Directory:2000" hw_info:1000; do
  name=${p%%:*}
  head -c "${p##*:}" /dev/urandom >"$work/old-${name// /_}"
  images+=(--image "$name=$work/old-${name// /_}")
done
"$flashsim" format "$work/flash.img" --layout "$src/tools/flashsim/layouts/single.layout" \
  "${images[@]}"
"$flashsim" dump "$work/flash.img" >"$work/dump-before"

# ---- the appliance and the package ---------------------------------------------
root="$work/root"
pkg="$root/volume1/upd@te"
mkdir -p "$root"/{etc,tmp,var/log} "$pkg" "$mnt"
cp "$build/msys-update" "$preload" "$src/tools/msys-update/single.table" "$root/tmp/"
# The new kernel needs 167 units where its partition has 160.
head -c $((2560 * 1024 + 100000)) /dev/urandom >"$pkg/zImage"
head -c 3500000 /dev/urandom >"$pkg/rd.bin"

# ---- run ---------------------------------------------------------------------------
"$flashsim" serve "$work/flash.img" "$mnt" --pidfile "$work/flashsim.pid" --trace "$work/trace"
binds=()
for i in 0 1 2 3 4 5 6 7; do binds+=(--bind "$mnt/mtd$i:/dev/mtd$i"); done
binds+=(--bind "$mnt/proc_mtd:/proc/mtd")

echo "msys-update: a package whose kernel outgrows its partition, on a simulated single-device flash"
update_cmd=(/tmp/msys-update /tmp/single.table /volume1/upd@te)
run_update --preload /tmp/libflashsim_preload.so "${binds[@]}"

# The kernel's table from a dump: "mtdK OFFSET SIZE datalen=N LOCK cksum=N NAME".
table() {
  local dev off size datalen lock cksum name
  while read -r dev off size datalen lock cksum name; do
    [[ "$dev" == mtd* ]] || continue
    printf '  %-5s offset %s  size %s (%3d units)  %-20s %s\n' \
      "$dev" "$off" "$size" $((size / 16384)) "$datalen" "$name"
  done <"$1"
}
echo
echo "== Kernel partition table before"
table "$work/dump-before"
echo "== Kernel partition table after (zImage took 7 units from rd.gz; every partition rewritten)"
table "$work/dump-after"
echo
echo "== Single-device requests the kernel received"
grep -E ' (format|partition) ' "$work/trace" | sed 's/^[0-9]* [0-9]* /  /'
echo
echo "== Update log (/var/log/xetoupdate.log)"
cat "$root/var/log/xetoupdate.log"
echo "== Backup directory removed: $([ -e "$pkg/b@ckup" ] && echo no || echo yes)"
echo "demo finished in $((SECONDS - start)) s"
exit "$rc"
