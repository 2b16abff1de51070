#!/bin/bash
# Installs everything the project needs to build and test on a fresh Debian 12
# machine, as root. Safe to run again: it installs only what is missing.
#   scripts/setup.sh          host build, tests, sandbox, flash simulator
#   scripts/setup.sh --armhf  also the armhf cross compiler, libraries and qemu-user
#   scripts/setup.sh --kernel also qemu-system-x86 and cpio (kernel lane)
set -euo pipefail

# busybox-static gives the tests the appliance's own find and sed
# (/bin/busybox), which some migration steps run.
# clang with libclang-rt-dev (its libclang-rt-14-dev holds libclang_rt.fuzzer
# and the sanitizer runtimes) builds the fuzzing lane's libFuzzer binaries.
want=(build-essential cmake ninja-build pkg-config
      libicu-dev libsqlite3-dev libcrypt-dev libgtest-dev libgmock-dev libbenchmark-dev
      libfuse3-dev fuse3 xz-utils e2fsprogs dosfstools util-linux clang clang-format libclang-rt-dev file
      busybox-static)
armhf=0
kernel=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --kernel) kernel=1 ;;
    *) echo "usage: $0 [--armhf] [--kernel]" >&2; exit 2 ;;
  esac
done
if [ "$armhf" = 1 ]; then
  want+=(g++-arm-linux-gnueabihf qemu-user
         libicu-dev:armhf libsqlite3-dev:armhf libcrypt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
fi
if [ "$kernel" = 1 ]; then
  want+=(qemu-system-x86 cpio)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
if [ "$armhf" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
