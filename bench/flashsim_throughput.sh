#!/bin/bash
# Throughput of the flash simulator as the updater's dd backup and write see
# it: a 16 MiB partition written and read in 16 KiB blocks through
# /dev/mtd0 inside the appliance sandbox (or on the host mount when the
# sandbox launcher is not built or cannot run here), several rounds, and the
# same bytes moved between two tmpfs files in the same run as the floor.
#
#   bench/flashsim_throughput.sh [BUILD_DIR] [ROUNDS]      (root; default build, 5)
#
# Prints MiB/s per direction (median of the rounds) and the ratio to the floor.
# Requirement: at least 100 MiB/s each way.
set -euo pipefail

build=${1:-build}
rounds=${2:-5}
flashsim=$build/tools/flashsim/flashsim
sandbox=$build/tools/sandbox/sandbox
[ -x "$flashsim" ] || { echo "flashsim not built in $build" >&2; exit 2; }
[ "$(id -u)" = 0 ] && [ -w /dev/fuse ] || { echo "needs root and /dev/fuse" >&2; exit 77; }

work=$(mktemp -d /tmp/flashsim_bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
    for _ in $(seq 100); do [ -e "$work/pid" ] || break; sleep 0.05; done
  fi
  umount "$work/tmp" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/mnt" "$work/root/tmp" "$work/tmp"
# The floor's files live on tmpfs, like the sandbox's /tmp data.
mount -t tmpfs -o size=80M tmpfs "$work/tmp"
cat > "$work/bench.layout" <<'EOF'
flash 32M
erase 64K
part "big"  0 16M
part "rest" + 16M
EOF
"$flashsim" format "$work/flash.img" --layout "$work/bench.layout"
"$flashsim" serve "$work/flash.img" "$work/mnt" --pidfile "$work/pid"
pid=$(cat "$work/pid")
head -c 16M /dev/urandom > "$work/tmp/data"
cp "$work/tmp/data" "$work/root/tmp/data"

# Seconds of one dd, from its own report (LC_ALL=C: "..., 0.05 s, ...").
dd_seconds() { LC_ALL=C "$@" 2>&1 >/dev/null | sed -n 's/.* copied, \([0-9.e-]*\) s,.*/\1/p'; }

inside=host
run() { "$@"; }
if [ -x "$sandbox" ] && "$sandbox" --root "$work/root" -- /bin/true 2>/dev/null; then
  inside=sandbox
  run() { "$sandbox" --root "$work/root" --bind "$work/mnt/mtd0:/dev/mtd0" -- "$@"; }
  dev=/dev/mtd0; data=/tmp/data
else
  dev=$work/mnt/mtd0; data=$work/tmp/data
fi

w=(); r=(); f=()
for _ in $(seq "$rounds"); do
  w+=("$(dd_seconds run /bin/dd if="$data" of="$dev" bs=16K)")
  r+=("$(dd_seconds run /bin/dd if="$dev" of=/dev/null bs=16K)")
  f+=("$(dd_seconds /bin/dd if="$work/tmp/data" of="$work/tmp/copy" bs=16K)")
done
cmp -s "$work/tmp/data" "$work/mnt/mtd0" || { echo "partition content differs" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mibs() { awk -v s="$1" 'BEGIN {printf "%.0f", 16 / s}'; }
mw=$(mibs "$(median "${w[@]}")"); mr=$(mibs "$(median "${r[@]}")"); mf=$(mibs "$(median "${f[@]}")")
echo "flashsim 16 MiB in 16 KiB blocks via $inside, median of $rounds rounds:"
echo "  write ${mw} MiB/s  read ${mr} MiB/s  (tmpfs copy floor ${mf} MiB/s;" \
     "ratios $(awk -v a="$mw" -v b="$mf" 'BEGIN{printf "%.2f", a/b}')" \
     "/ $(awk -v a="$mr" -v b="$mf" 'BEGIN{printf "%.2f", a/b}'))"
[ "$mw" -ge 100 ] && [ "$mr" -ge 100 ] || { echo "below 100 MiB/s" >&2; exit 1; }
