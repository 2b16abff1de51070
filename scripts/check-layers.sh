#!/bin/bash
# Layering check: no source or header of a lower layer includes a header of
# a higher one. Every target sees all of include/, so the compiler does not
# catch a crossing; this does, from the #include lines alone (no build).
#
#   lib/core, include/core                       core
#   lib/system, include/system                   + system
#   lib/sched, include/sched                     + sched
#   updater/common, include/updater/common       core, updater/common
#   updater/flash, include/updater/flash         + updater/flash
#   updater/migration, include/updater/migration core, system, sched,
#                                                updater/common, updater/migration
#   updater/*.cpp, include/updater/*.h           everything (the update driver)
#
# A quoted include without a folder ("sz_block.h") is a private header beside
# its source and always allowed; one with a relative path ("../x.h") is judged
# by the folder it resolves to. Exit status 1 lists every crossing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders of include/ a file in `dir` may include from.
allowed_for() {
    case "$1" in
    lib/core | include/core) echo "core" ;;
    lib/system | include/system) echo "core system" ;;
    lib/sched* | include/sched*) echo "core system sched" ;;
    updater/common* | include/updater/common*) echo "core updater/common" ;;
    updater/flash* | include/updater/flash*) echo "core updater/common updater/flash" ;;
    updater/migration* | include/updater/migration*)
        echo "core system sched updater/common updater/migration"
        ;;
    updater | include/updater) echo "core system sched updater" ;;
    *) echo "?" ;;
    esac
}

failed=0
while IFS= read -r file; do
    dir=$(dirname "$file")
    allowed=$(allowed_for "$dir")
    if [ "$allowed" = "?" ]; then
        echo "check-layers: $file: no layer known for $dir (add it to scripts/check-layers.sh)"
        failed=1
        continue
    fi
    while IFS= read -r hit; do
        line=${hit%%:*}
        header=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$hit")
        case "$header" in */*) ;; *) continue ;; esac
        # A relative path ("../sched_param.h") names a private header of a
        # library folder: judge it by the folder it resolves to.
        target=$header
        case "$header" in
        ../* | ./*)
            target=$(realpath -m --relative-to=. "$dir/$header")
            target=${target#lib/}
            ;;
        esac
        ok=0
        for layer in $allowed; do
            case "$target" in "$layer"/*)
                ok=1
                break
                ;;
            esac
        done
        if [ $ok = 0 ]; then
            echo "check-layers: $file:$line includes \"$header\"; its layer may use only: $allowed"
            failed=1
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find lib updater include -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ $failed != 0 ]; then
    echo "check-layers: a lower layer includes a higher one (see the layering in README.md)"
    exit 1
fi
echo "check-layers: ok"
