#!/usr/bin/env bash
# A long fuzz run by hand: fuzz/run_long.sh <target> [seconds, default 600].
# Works in build/fuzz/long/<target>/ (its corpus grows there; the seeds are
# read, never written) at low priority, and ends with libFuzzer's totals:
# the last "#N DONE cov: C ft: F" line and the executions. The control server
# target runs in a network namespace of its own (as root), so its many
# loopback connections stay out of the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-600}
bin=build/fuzz/fuzz/fuzz_$target
work=build/fuzz/long/$target
mkdir -p "$work/corpus"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target")
[ -f "fuzz/$target.dict" ] && args=(-dict="fuzz/$target.dict" "${args[@]}")
run=(nice -n 10 "$bin" "${args[@]}")
if [ "$target" = control_server ] && [ "$(id -u)" = 0 ]; then
  run=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}")
fi
echo "${run[*]}" > "$work/command"
"${run[@]}" > "$work/log" 2>&1 || { echo "fuzz_$target found something: $work/log"; tail -40 "$work/log"; exit 1; }
grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/log"
