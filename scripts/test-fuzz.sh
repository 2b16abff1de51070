#!/bin/bash
# The fuzzing lane: builds every fuzz harness as a libFuzzer binary (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer) in ./build-fuzz, replays
# each seed corpus, then fuzzes each harness for FUZZ_SECONDS (30) seconds,
# FUZZ_JOBS (one per core) at a time. A crash, a broken property, a leak or
# a hang fails the lane; the input that caused it is kept under
# build-fuzz/crashes/<name>/ and its path printed (fuzz/README.md says how it
# joins the seed corpus). Ends with a table of executions per second and
# coverage per harness.
#   scripts/test-fuzz.sh [NAME...]   only the named harnesses (e.g. kv version)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-$(nproc)}"

start=$SECONDS
BUILD_DIR="$build" bash scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DXETO_BUILD_FUZZ=ON \
  -DXETO_BUILD_TOOLS=OFF -DXETO_BUILD_TESTS=OFF
echo "fuzz: build done in $((SECONDS - start)) s"

# Harnesses held back from the lane when no names are given, while a fault
# they keep finding is mended; their seeds still replay in every build
# (ctest -L fuzz). Run one by name.
held_back=()

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    base="${src##*/}"
    base="${base%_fuzz.cpp}"
    case " ${held_back[*]} " in *" $base "*) echo "fuzz: $base held back (run it by name)"; continue ;; esac
    names+=("$base")
  done
fi

# The harnesses rewrite scratch files with fsync: keep them in memory.
scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch="${TMPDIR:-/tmp}"
logs="$build/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Replays the seeds, then fuzzes; writes the log and "replay"/"fuzz"/"ok"
# (the stage that failed, or ok) to $logs/NAME.{log,result}.
run_one() {
  local name="$1" bin="$build/fuzz/$1_fuzz" seeds="fuzz/corpus/$1"
  local work="$build/corpus/$1" crashes="$build/crashes/$1/"
  local log="$logs/$name.log"
  mkdir -p "$work" "$crashes"
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: $name has no binary ($bin) or no seed corpus ($seeds)" >"$log"
    echo setup >"$logs/$name.result"
    return 0
  fi
  # Each seed file once, by name, so a failing seed is named in the log.
  if ! TMPDIR="$scratch" "$bin" -artifact_prefix="$crashes" "$seeds"/* >"$log" 2>&1; then
    echo replay >"$logs/$name.result"
    return 0
  fi
  # New inputs go to the working corpus, never into the seed corpus.
  if ! TMPDIR="$scratch" "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes" "$work" "$seeds" >>"$log" 2>&1; then
    echo fuzz >"$logs/$name.result"
    return 0
  fi
  echo ok >"$logs/$name.result"
}

lane=$SECONDS
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '\n%-14s %6s %10s %8s %6s %7s %9s  %s\n' harness seeds runs exec/s cov ft corpus result
for name in "${names[@]}"; do
  log="$logs/$name.log"
  result="$(cat "$logs/$name.result" 2>/dev/null || echo missing)"
  seeds=$(find "fuzz/corpus/$name" -type f 2>/dev/null | wc -l)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
  printf '%-14s %6s %10s %8s %6s %7s %9s  %s\n' "$name" "$seeds" "${runs:--}" "${rate:--}" \
    "${cov:--}" "${ft:--}" "${corp:--}" "$result"
  if [ "$result" != ok ]; then
    failed=1
  fi
done
for name in "${names[@]}"; do
  result="$(cat "$logs/$name.result" 2>/dev/null || echo missing)"
  [ "$result" = ok ] && continue
  echo
  echo "fuzz: $name failed at $result; the end of $logs/$name.log:"
  tail -n 40 "$logs/$name.log"
  grep -h -o 'Test unit written to .*' "$logs/$name.log" | sed 's/^Test unit written to /fuzz: kept input: /' || true
done
echo "fuzz: $((SECONDS - lane)) s of replay and fuzzing, $((SECONDS - start)) s in all"
exit "$failed"
