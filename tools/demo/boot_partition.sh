#!/bin/bash
# The system update of the boot-partition platform on a simulated appliance,
# run by tools/demo/run.sh --boot-partition. The boot partition is a real
# ext2 file system on a loop device ("/dev/xetoboot2"); the boot loader lies
# in the flash simulator's "/dev/mtd0". The package carries new kernel,
# ramdisk, vendor and checksum images with their "checksum.xeto" lines, and a
# different boot loader, which replaces the one in flash.
# The package is made and checked by tools/updpkg.
# Expects: src, build, sandbox, flashsim, updpkg, work, draw and run_update (from run.sh).
set -euo pipefail
mkcksum="$build/tools/mkcksum/mkcksum"
mnt="$work/mnt"

# ---- the boot partition: old images and their checksum file -------------------
old="$work/bootfs"
mkdir -p "$old"
for f in zImage:30000 rd.bin:50000 vendor:3000 boot_cksum.xeto:700; do
  head -c "${f#*:}" /dev/urandom >"$old/${f%%:*}"
done
"$mkcksum" -n -o "$old/checksum.xeto" "$old" zImage rd.bin vendor boot_cksum.xeto
truncate -s 8M "$work/boot.img"
mkfs.ext2 -q -F -d "$old" "$work/boot.img"
loop=$(losetup --find --show "$work/boot.img")
echo "losetup -d $loop" >>"$work/cleanup"
majmin=$(stat -c '%t:%T' "$loop")
major=$((16#${majmin%%:*}))
minor=$((16#${majmin##*:}))

# ---- the flash: boot loader and its configuration ------------------------------
head -c 200000 /dev/urandom >"$work/old-loader"
cat >"$work/boot.layout" <<LAYOUT
flash 1M
erase 64K
part "RedBoot"         0x00000 0x40000 image=$work/old-loader locked
part "RedBoot Config"  0x40000 0x10000 locked
LAYOUT
"$flashsim" format "$work/flash.img" --layout "$work/boot.layout"
"$flashsim" dump "$work/flash.img" >"$work/dump-before"

# ---- the appliance ---------------------------------------------------------------
root="$work/root"
pkg="$root/volume1/upd@te"
mkdir -p "$root"/{etc/sfdisk,etc.defaults,tmp,var/log,initrd,proc/sys/kernel,opt} "$pkg" "$mnt"
echo 1 >"$root/proc/sys/kernel/xeto_dyn_module"
echo 0 >"$root/proc/sys/kernel/xeto_install_flag"
echo "console=ttyS0,115200 root=/dev/md0 rw" >"$root/proc/cmdline"
echo "/dev/hda1 63 2097214 2097152 83 Linux" >"$root/etc/sfdisk/1"
printf 'unique="xeto_x1_boot"\nsupportraid="no"\n' >"$root/etc.defaults/xetoinfo.conf"
printf 'majorversion="4"\nminorversion="1"\nbuildphase="1"\nbuildnumber="3790"\n' \
  >"$root/etc.defaults/VERSION"
shims="$work/shims"
mkdir -p "$shims/bin" "$shims/sbin"
cp "$src/tools/demo/shims/sbin/sfdisk" "$shims/sbin/"
cp "$src/tools/demo/shims/bin/get_key_value" "$shims/bin/"
install -m 0755 "$src/tools/mkcksum/cksum_shim.sh" "$shims/bin/cksum"

# ---- the package: build 3798 ---------------------------------------------------
in="$work/in"
mkdir -p "$in/rootfs/etc"
for f in zImage:40000 rd.bin:60000 vendor:5000 boot_cksum.xeto:900; do
  head -c "${f#*:}" /dev/urandom >"$in/${f%%:*}"
done
head -c 210000 /dev/urandom >"$in/RedBoot.msys"
echo "the new root file system" >"$in/rootfs/etc/motd"
rmdir "$pkg"
"$updpkg" create --platform boot-partition --unique xeto_x1_boot --major 4 --minor 1 \
  --phase 2 --build 3798 --image "zImage=$in/zImage" --image "rd.bin=$in/rd.bin" \
  --image "vendor=$in/vendor" --image "boot_cksum.xeto=$in/boot_cksum.xeto" \
  --boot-loader "$in/RedBoot.msys" --rootfs "$in/rootfs" --updater "$build/updater" "$pkg"
"$updpkg" check --platform boot-partition --model xeto_x1_boot "$pkg"
echo "== The package's checksum file (made by updpkg create)"
cat "$pkg/checksum.xeto"

"$flashsim" serve "$work/flash.img" "$mnt" --pidfile "$work/flashsim.pid"
echo "updater: system update from build 3790 to 3798 on a simulated boot-partition appliance"
run_update --shims "$shims" --mknod "/dev/xetoboot2:b:$major:$minor" \
  --bind "/usr/bin/cksum:/opt/cksum:ro" --env XETO_HOST_CKSUM=/opt/cksum \
  --bind "$mnt/mtd0:/dev/mtd0" --bind "$mnt/mtd1:/dev/mtd1" --bind "$mnt/proc_mtd:/proc/mtd"

echo
echo "== Boot partition after the update (/dev/xetoboot2)"
debugfs -R 'ls -l /' "$work/boot.img" 2>/dev/null | grep -v ' \.\.\?$\| lost+found$' || true
echo "== Boot loader in /dev/mtd0 before and after (data length, checksum)"
grep '"RedBoot"' "$work/dump-before"
grep '"RedBoot"' "$work/dump-after"
echo
echo "== Update log (/var/log/xetoupdate.log)"
cat "$root/var/log/xetoupdate.log"
echo
echo "== Old images kept on the volume (/volume1/xetob@ckup)"
ls -l "$root/volume1/xetob@ckup"
echo "== Staged for the next boot (/volume1)"
(cd "$root/volume1" && ls -ld XetoUpgrade*)
exit "$rc"
