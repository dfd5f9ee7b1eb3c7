#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for SECONDS each, starting from the
# committed corpus, and prints one line per target with its runs and findings.
# Findings (crash, sanitizer report, leak, timeout) are left under
# build/fuzz/findings/TARGET/; the exit status is 1 when any target found one.
set -uo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/fuzz/bin
status=0
targets=$(sed -n 's/^qor_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$top/fuzz/CMakeLists.txt")
[ -n "$targets" ] || { echo "no fuzz targets"; exit 1; }
for target in $targets; do
  work=$top/build/fuzz/work/$target
  findings=$top/build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  seeds=()
  for dir in corpus regressions; do
    [ -d "$top/fuzz/$dir/$target" ] && seeds+=("$top/fuzz/$dir/$target")
  done
  log=$top/build/fuzz/$target.log
  "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$log" 2>&1
  code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-24s runs %-10s coverage %-6s findings %s\n' "$target" "${runs:-?}" "${cov:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    echo "  see $log and $findings"
  fi
done
exit $status
