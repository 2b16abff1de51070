#!/bin/bash
# Modelled NOR device time and erase count of the flash engine's write step
# on the junior platform (8 MiB flash, 64 KiB blocks, the demo's old images),
# for three packages in a row on the same flash:
#
#   demo      the demo update: a new kernel that outgrows its partition by
#             two blocks (taken from the ramdisk's, which moves up) and a new
#             ramdisk
#   rerun     the same package again on the updated flash
#   rd-only   the same kernel, a new ramdisk of the same length
#
# For each, three figures (device time from the flash simulator's timing
# model, datasheet defaults: erase 0.5 s per block, program 0.4 s per 64 KiB,
# read 20 MB/s; the backup's reads, the same for all, are left out):
#
#   (a) the whole-partition algorithm, computed from the written rows'
#       partition sizes and image lengths: every block of each written
#       partition erased, the image programmed, read back twice (after the
#       write and at the end), one directory rewrite per row
#   (b) the engine, measured: the simulator's trace from the first geometry
#       request on
#   (c) the limit: only the flash blocks whose content differs between the
#       flash before and after are erased (unless blank before) and
#       programmed (up to their last byte that is not 0xFF); the directory
#       block as the kernel rewrites it (one erase, one block programmed);
#       the same reads as (b), since comparing is how the engine knows
#
# and the "cannot boot" window of (a) and (b): the modelled time from the
# first erase of a block of a boot image's partition to the last directory
# rewrite.
#
#   cmake --build build --target flashsim sandbox xeto_flash_driver
#   sudo bench/flash_time_bench.sh [BUILD_DIR]          (default: build)
#
# Needs root and /dev/fuse, like the sandbox scenarios. About half a minute.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
sim=$build/tools/flashsim/flashsim
sandbox=$build/tools/sandbox/sandbox
driver=$build/tests/drivers/xeto_flash_driver
src=$(cd "$(dirname "$0")/.." && pwd)
for f in "$sim" "$sandbox" "$driver"; do
  [ -x "$f" ] || { echo "flash_time_bench: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/flash_time_bench.XXXXXX)
pid=
stop_sim() {
  [ -n "$pid" ] || return 0
  umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
  for _ in $(seq 1 500); do [ -e "$work/pid" ] || break; sleep 0.01; done
  pid=
}
cleanup() {
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT

eb=65536
head -c 200000 /dev/urandom >"$work/old-redboot"
head -c 1500000 /dev/urandom >"$work/old-zimage"
head -c 3000000 /dev/urandom >"$work/old-rd"
head -c 100000 /dev/urandom >"$work/old-vendor"
head -c $((0x200000 + 100000)) /dev/urandom >"$work/new-zimage"
head -c 3500000 /dev/urandom >"$work/new-rd"
head -c 3500000 /dev/urandom >"$work/next-rd"
"$sim" format "$work/flash.img" --layout "$src/tools/flashsim/layouts/junior.layout" \
  --image "RedBoot=$work/old-redboot" --image "zImage=$work/old-zimage" \
  --image "rd.gz=$work/old-rd" --image "vendor=$work/old-vendor"
read -r erase_ns program_ns read_ns < <("$sim" dump "$work/flash.img" |
  sed -n 's/^timing erase=\([0-9]*\)ns program=\([0-9]*\)ns read=\([0-9]*\)ns$/\1 \2 \3/p')
head -c $eb /dev/zero | tr '\0' '\377' >"$work/blank"

root=$work/root
mkdir -p "$work/mnt" "$root/etc" "$root/etc.defaults" "$root/var/log" "$root/initrd" \
  "$root/proc/sys/kernel" "$root/volume1/upd@te"
install -d -m 1777 "$root/tmp"
echo 0 >"$root/proc/sys/kernel/xeto_dyn_module"

run_sandbox() {
  local args=(--root "$root" --volume /volume1:64M
              --bind "$driver:/volume1/upd@te/flash_driver:ro")
  for k in 0 1 2 3 4 5; do args+=(--bind "$work/mnt/mtd$k:/dev/mtd$k"); done
  "$sandbox" "${args[@]}" -- "$@"
}

# awk (any awk) function: value of a "0x..." word.
hex_awk='function hex(s,  v, i) { v = 0; s = tolower(substr(s, 3))
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v }'

# seconds from nanoseconds
sec() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1e9 }'; }

# Erases, programmed bytes and device time of the limit: flash blocks that
# differ between $1 and $2. Prints "ERASES PROGRAM_BYTES".
limit() {
  local before=$1 after=$2 blocks erases=0 program=0 b len
  blocks=$(($(stat -c %s "$before") / eb))
  for ((b = 0; b < blocks; b++)); do
    dd if="$before" of="$work/b0" bs=$eb skip=$b count=1 status=none
    dd if="$after" of="$work/b1" bs=$eb skip=$b count=1 status=none
    cmp -s "$work/b0" "$work/b1" && continue
    if ((b == blocks - 1)); then
      # The directory block, as the kernel rewrites it.
      erases=$((erases + 1)) program=$((program + eb))
      continue
    fi
    cmp -s "$work/b0" "$work/blank" || erases=$((erases + 1))
    len=$(od -An -v -tx1 -w1 "$work/b1" | grep -vn '^ ff$' | tail -n 1 | cut -d: -f1)
    program=$((program + ${len:-0}))
  done
  echo "$erases $program"
}

printf '%-8s | %-34s | %-34s | %-24s | %s\n' case "(a) whole partition" "(b) engine" "(c) limit" \
  "b/c, cannot-boot window (a) -> (b)"
run_case() {
  local name=$1 zimage=$2 rd=$3 out
  cp "$zimage" "$root/volume1/upd@te/zImage"
  cp "$rd" "$root/volume1/upd@te/rd.bin"
  cp "$work/flash.img" "$work/before.img"
  : >"$work/trace"
  "$sim" serve "$work/flash.img" "$work/mnt" --pidfile "$work/pid" --trace "$work/trace" \
    </dev/null >/dev/null
  pid=$(cat "$work/pid")
  out=$(run_sandbox /volume1/upd@te/flash_driver update 2>"$work/err") || true
  stop_sim
  if ! grep -qx "patch 0" <<<"$out"; then
    cat "$work/err" >&2
    echo "$out" >&2
    echo "flash_time_bench: update failed ($name)" >&2
    exit 1
  fi

  # (a) from the written rows: "final K [name] start=S size=0x... datalen=N ... update=1"
  read -r a_erases a_program a_read a_window < <(
    sed -n 's/^final [0-9]* \[.*\] start=0x[0-9A-Fa-f]* size=\(0x[0-9A-Fa-f]*\) datalen=\([0-9]*\) .* update=1$/\1 \2/p' \
      <<<"$out" |
      awk -v eb=$eb -v en="$erase_ns" -v pn="$program_ns" -v rn="$read_ns" "$hex_awk"'
        { blocks = hex($1) / eb; len = $2
          erases += blocks + 1; program += len + eb; read += 2 * len
          window += blocks * en + (len + eb) * pn / eb + len * rn / eb + en }
        END { printf "%d %d %d %.0f\n", erases, program, read, window }')
  local a_ns
  a_ns=$(awk -v e="$a_erases" -v p="$a_program" -v r="$a_read" -v en="$erase_ns" \
    -v pn="$program_ns" -v rn="$read_ns" -v eb=$eb \
    'BEGIN { printf "%.0f", e * en + p * pn / eb + r * rn / eb }')

  # (b) from the trace, from the first geometry request on.
  read -r b_erases b_program b_read b_ns b_window < <(awk -v eb=$eb "$hex_awk"'
    / geometry / { on = 1 }
    !on { next }
    { t = 0; if (match($0, / time=[0-9]+ns$/)) t = substr($0, RSTART + 6, RLENGTH - 8) + 0 }
    $4 == "erase" && $NF ~ /^time=/ { erases += hex($6) / eb }
    $4 == "fis" && $NF ~ /^time=/ { erases += 1; last_fis = NR }
    $4 == "write" && $NF ~ /^time=/ { program += $6 }
    $4 == "read" && $NF ~ /^time=/ { read += $6 }
    { total += t; at[NR] = total; file[NR] = $3; op[NR] = $4; arg[NR] = $5 }
    $4 == "erase" && $3 ~ /^mtd[012]$/ && !first_erase && t > 0 { first_erase = NR; before_first = total - t }
    $4 == "write" && $3 ~ /^mtd[012]$/ && t > 0 { last_write = NR }
    END {
      # The window ends with the last written row: its read-back (the reads
      # of its partition from offset 0 up to the next read from 0, where the
      # final read-back of every row begins) and its directory rewrite.
      end = last_write; starts = 0
      for (i = last_write + 1; i <= NR; i++) {
        if (op[i] == "fis") { end = i; continue }
        if (op[i] != "read" || file[i] != file[last_write]) continue
        if (arg[i] == "0x0" && ++starts == 2) break
        if (starts == 1) end = i
      }
      window = first_erase ? at[end] - before_first : 0
      printf "%d %d %d %.0f %.0f\n", erases, program, read, total, window }' "$work/trace")
  # The directory block rewritten by the kernel counts as programmed whole.
  local fis_rows
  fis_rows=$(grep -c ' fis .* time=' "$work/trace" || true)
  b_program=$((b_program + fis_rows * eb))

  # (c) the blocks that differ.
  local c_erases c_program c_ns
  read -r c_erases c_program < <(limit "$work/before.img" "$work/flash.img")
  c_ns=$(awk -v e="$c_erases" -v p="$c_program" -v r="$b_read" -v en="$erase_ns" \
    -v pn="$program_ns" -v rn="$read_ns" -v eb=$eb \
    'BEGIN { printf "%.0f", e * en + p * pn / eb + r * rn / eb }')

  local ratio
  ratio=$(awk -v b="$b_ns" -v c="$c_ns" 'BEGIN { printf "%.3f", c ? b / c : 0 }')
  printf '%-8s | %3d erases %6.2f s (%4.2f MiB) | %3d erases %6.2f s (%4.2f MiB) | %3d erases %6.2f s | %sx, %s s -> %s s\n' \
    "$name" "$a_erases" "$(sec "$a_ns")" "$(awk -v p="$a_program" 'BEGIN { print p / 1048576 }')" \
    "$b_erases" "$(sec "$b_ns")" "$(awk -v p="$b_program" 'BEGIN { print p / 1048576 }')" \
    "$c_erases" "$(sec "$c_ns")" "$ratio" "$(sec "$a_window")" "$(sec "$b_window")"
}

run_case demo "$work/new-zimage" "$work/new-rd"
run_case rerun "$work/new-zimage" "$work/new-rd"
run_case rd-only "$work/new-zimage" "$work/next-rd"
echo "(MiB: bytes programmed; reads of (b) and (c): the block comparison and both read-backs)"
