#!/bin/bash
# The flash engine's MTD operations against the Linux MTD driver: a Debian
# kernel boots under qemu (TCG, no hardware acceleration needed) from a small
# initramfs of our own (busybox-static, the mtd and mtdram modules of that
# kernel, and the static MTD test driver linked against the flash library).
# mtdram plays the junior flash (8 MiB in 64 KiB blocks); the driver adds the
# six junior partitions to it, which the init script shows as /dev/mtd0 ...
# /dev/mtd5, and runs every operation (tests/drivers/mtd_kernel.cpp). The
# lane reads the results from the serial console and fails on any operation
# not as expected, on a missing result line or on a timeout.
#
# Where the virtual machine cannot run (no qemu, no kernel package to be
# had), it prints one "kernel lane: SKIPPED: ..." line and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${BUILD_DIR:-build}"
timeout_s="${KERNEL_LANE_TIMEOUT:-300}"
start=$SECONDS

skip() {
  echo "kernel lane: SKIPPED: $*"
  exit 0
}

bash scripts/setup.sh --kernel || skip "the qemu, busybox-static or cpio package could not be installed"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"

# The kernel comes from the Debian package that the linux-image-amd64
# meta-package names; what the lane needs of it is unpacked into a cache,
# the package is not installed.
cache=/var/cache/xeto-kernel-lane
mkdir -p "$cache"
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
       awk '/Depends: linux-image-[0-9]/ {print $2; exit}') || kpkg=""
[ -n "$kpkg" ] || skip "no Debian kernel image package is known to apt"
kdir="$cache/$kpkg"
if [ ! -d "$kdir/boot" ]; then
  tmp=$(mktemp -d "$cache/dl.XXXXXX")
  # A stale package list names a file the mirror no longer has: refresh once.
  if ! (cd "$tmp" && apt-get download -qq "$kpkg" >/dev/null 2>&1) &&
     ! (apt-get update -qq >/dev/null 2>&1 && cd "$tmp" && apt-get download -qq "$kpkg" >/dev/null 2>&1); then
    rm -rf "$tmp"
    skip "the kernel package $kpkg could not be downloaded"
  fi
  # Only the kernel and the two modules (the whole package unpacks to 400 MB).
  mkdir "$tmp/x"
  dpkg-deb --fsys-tarfile "$tmp"/"$kpkg"_*.deb |
    tar -x -C "$tmp/x" --wildcards './boot/vmlinuz-*' '*/kernel/drivers/mtd/mtd.ko' \
        '*/kernel/drivers/mtd/devices/mtdram.ko'
  rm -rf "$kdir"
  mv "$tmp/x" "$kdir"
  rm -rf "$tmp"
fi
vmlinuz=$(ls "$kdir"/boot/vmlinuz-* 2>/dev/null | head -n1) || vmlinuz=""
moddir=$(ls -d "$kdir"/lib/modules/*/kernel/drivers/mtd 2>/dev/null | head -n1) || moddir=""
[ -n "$vmlinuz" ] && [ -f "$moddir/mtd.ko" ] && [ -f "$moddir/devices/mtdram.ko" ] ||
  skip "the kernel package $kpkg has no vmlinuz or no mtd/mtdram modules"

# The static driver, from the host tree.
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target xeto_mtd_kernel_static >/dev/null
driver="$build/tests/drivers/xeto_mtd_kernel_static"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ir="$work/initramfs"
mkdir -p "$ir"/{bin,dev,kdev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$ir/bin/busybox"
cp "$driver" "$ir/bin/mtd_kernel"
cp "$moddir/mtd.ko" "$moddir/devices/mtdram.ko" "$ir/lib/modules/"
cat >"$ir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /kdev
mknod -m 666 /dev/null c 1 3
mknod -m 600 /dev/console c 5 1
echo "vm: userspace up at $(cut -d' ' -f1 /proc/uptime) s"
# The junior flash: 8 MiB (total_size in KiB) in 64 KiB erase blocks.
insmod /lib/modules/mtd.ko && insmod /lib/modules/mtdram.ko total_size=8192 erase_size=64 ||
  echo "vm: mtdram did not load"
/bin/mtd_kernel partition /kdev/mtd0
# The kernel numbers the partitions mtd1 ... mtd6 after the whole device;
# the appliance knows them as /dev/mtd0 ... /dev/mtd5.
for k in 0 1 2 3 4 5; do mknod -m 600 /dev/mtd$k c 90 $((2 * (k + 1))); done
cat /proc/mtd
t0=$(cut -d' ' -f1 /proc/uptime)
/bin/mtd_kernel run
echo "vm: driver exit $? (started at $t0 s, ended at $(cut -d' ' -f1 /proc/uptime) s)"
poweroff -f
INIT
chmod 755 "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

echo "kernel lane: booting $(basename "$vmlinuz") from $kpkg under qemu (TCG)"
log="$work/console.log"
boot=$SECONDS
rc=0
timeout "$timeout_s" qemu-system-x86_64 -accel tcg -nographic -no-reboot -nic none -m 512 \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" </dev/null >"$log" 2>&1 || rc=$?
# The console: the serial lines without terminal control sequences.
sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r$//' "$log" | grep -E '^(vm|op|  log|partition|stand-in|mtd-kernel|dev|mtd[0-9])' || true
if [ "$rc" = 124 ]; then
  echo "kernel lane: FAILED: the virtual machine did not finish within $timeout_s s" >&2
  exit 1
fi
if [ "$rc" != 0 ]; then
  echo "kernel lane: FAILED: qemu exited with $rc" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
if ! grep -q '^mtd-kernel: all [0-9]* operations as expected' "$log" ||
   grep -q '^op .*: FAIL' "$log"; then
  echo "kernel lane: FAILED: not every MTD operation went as expected" >&2
  exit 1
fi
echo "kernel lane: virtual machine ran for $((SECONDS - boot)) s, lane $((SECONDS - start)) s"
