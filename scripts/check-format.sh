#!/bin/bash
# Formatting check: every C++ source and header of the tree matches
# .clang-format. Prints each difference and fails; fix them with
#   bash scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "check-format: the tree does not match .clang-format; fix it with: bash scripts/check-format.sh --fix"
    exit 1
fi
echo "check-format: ok"
