#!/bin/bash
# The main job on a simulated appliance: builds the tree, makes an appliance
# root (version records, a data volume, the updater in its update directory)
# and runs updater in the appliance sandbox, showing what a front end and an
# operator would see: the progress record, the update log and the system log.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build.sh >/dev/null
build="$PWD/${BUILD_DIR:-build}"
sandbox="$build/tools/sandbox/sandbox"

work=$(mktemp -d /tmp/xeto-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"/{etc,etc.defaults,tmp,var/log,initrd,volume1/upd@te,proc/sys/kernel}
echo 0 >"$root/proc/sys/kernel/xeto_dyn_module"
cat >"$root/etc.defaults/xetoinfo.conf" <<'CONF'
unique="xeto_x1_junior"
supportraid="no"
CONF
cat >"$root/etc.defaults/VERSION" <<'CONF'
majorversion="4"
minorversion="1"
buildphase="2"
buildnumber="3790"
smallfixnumber="0"
CONF
cp "$build/updater" "$root/volume1/upd@te/updater"

run() {
  echo "\$ updater $*"
  set +e
  "$sandbox" --root "$root" --syslog "$work/syslog" --volume /volume1:64M \
    -- /volume1/upd@te/updater "$@"
  local rc=$?
  set -e
  echo "exit status: $rc"
  printf 'progress record: "%s"\n' "$(cat "$root/tmp/update.progress")"
  echo
}

echo "== Help text"
run -h
echo "== Configuration migration at the service phase, from build 3790"
run -c before_service_start -p /etc.defaults/VERSION

echo "== Update log (/var/log/xetoupdate.log)"
cat "$root/var/log/xetoupdate.log"
echo
echo "== System log (severity, text)"
cat "$work/syslog"
