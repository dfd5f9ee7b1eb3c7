#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for SECONDS each, all at once (at
# most as many at a time as there are cores), starting from the committed
# corpus and regression inputs, and prints one line per target with its runs,
# coverage and findings.
#
#   fuzz/run-fuzzers.sh [SECONDS]        # FUZZ_BUILD=DIR picks another build
#
# Findings (a crash, a sanitizer report, a leak, a timeout, an unexpected
# refusal) are left under BUILD/findings/TARGET/, the log of each run beside
# them in BUILD/TARGET.log; the exit status is 1 when any target found one.
# New inputs that reached new code accumulate in BUILD/work/TARGET/ and are
# fuzzed again by the next run.
set -uo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$top/build/fuzz}
bin=$build/bin
targets=$(sed -n 's/^qor_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$top/fuzz/CMakeLists.txt")
[ -n "$targets" ] || { echo "no fuzz targets"; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)

run() {
  local target=$1
  local work=$build/work/$target findings=$build/findings/$target log=$build/$target.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  local seeds=() options=()
  for dir in corpus regressions; do
    [ -d "$top/fuzz/$dir/$target" ] && seeds+=("$top/fuzz/$dir/$target")
  done
  [ -f "$top/fuzz/dictionaries/$target.dict" ] && options+=("-dict=$top/fuzz/dictionaries/$target.dict")
  # Camera definition files nest by repetition (a.a.a... = 1): room for tens
  # of thousands of levels.
  [ "$target" = CameraFileFuzzer ] && options+=("-max_len=131072")
  local started=$SECONDS
  "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" "${options[@]}" "$work" "${seeds[@]}" >"$log" 2>&1
  echo "$? $((SECONDS - started))" >"$build/$target.status"
}

for target in $targets; do
  if [ ! -x "$bin/$target" ]; then
    echo "$target: not built in $build (make fuzz builds it)"
    exit 1
  fi
done
for target in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "$target" &
done
wait

status=0
for target in $targets; do
  log=$build/$target.log
  findings=$build/findings/$target
  read -r code elapsed <"$build/$target.status"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-26s runs %-10s coverage %-6s findings %-3s %ss\n' \
      "$target" "${runs:-?}" "${cov:-?}" "$found" "$elapsed"
  if [ "$found" -ne 0 ]; then
    status=1
    echo "  see $log and $findings"
  fi
done
exit $status
