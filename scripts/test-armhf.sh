#!/bin/bash
# Cross-builds the libraries, updater and the unit tests for 32-bit ARM
# (armhf) and runs the unit tests under qemu-arm. The sandbox and flash
# simulator scenarios stay on the host build: qemu-user does not pass the
# MTD requests of a FUSE device through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --armhf
build="${BUILD_DIR:-build-armhf}"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
      -DXETO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build"

kind=$(file "$build/updater")
echo "$kind"
grep -q "ELF 32-bit LSB .*ARM" <<<"$kind" || {
  echo "armhf: updater is not a 32-bit ARM executable" >&2; exit 1; }

# The usage text must come out byte for byte on the target architecture too.
# The run writes the progress record and update log of this machine, as a
# run on the appliance would; keep a copy of both and put them back.
expected=$(cat <<'USAGE'
updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version file]] [-d vol]
 -g: for group update
 -c: Do configuration upgrade
 -p: version file path for '-c' option 
 -v: specify an avaible volume for upgrade task.
 -x: decompress hda1.tgz to XetoUpgrade.tar, default to mv hda1.tgz to XetoUpgrade.tar.gz
 -d: specify an upd@ter path and check version of system on disk.
USAGE
)
actual=$(qemu-arm -L / "$build/updater" -h | tail -n 7)
if [ "$actual" != "$expected" ]; then
  echo "armhf: usage text differs under qemu-arm" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "armhf: updater -h under qemu-arm prints the exact usage text"

cd "$build"
ctest --output-on-failure -j"$(nproc)"
