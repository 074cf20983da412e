#!/usr/bin/env bash
# The whole client update of benchmarks/client_update.sh at several file counts with the total size held, so that
# a reader sees whether the cost per file stays flat. Not run by CI.
#
# Usage: benchmarks/client_update_sizes.sh [build-dir] [megabytes] [runs] [file counts...]
#   defaults: build-bench 1000 3 200 2000 20000 100000. BASELINE and FLOOR2 as for client_update.sh.
# Prints client_update.sh's output for each count, then one row per count: the medians of the updater, its floor
# (curl --parallel + sha512sum -c + cp) and their ratio, the updater's peak memory, and the wait between the end of
# the update and the client's start in the run with its log on (designed: 1 s).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
megabytes=${2:-1000}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(200 2000 20000 100000)

rows=()
for files in "${counts[@]}"; do
    echo "=== $files files, $megabytes MB"
    output=$(bash benchmarks/client_update.sh "$build" "$files" "$megabytes" "$runs" 2>&1) || {
        echo "$output"; exit 1; }
    echo "$output"
    wait_line=$(grep 'the wait before the client starts' <<< "$output" | awk '{print $(NF-1)}')
    rows+=("$(grep '^row ' <<< "$output" | cut -c5-); wait before the client $wait_line s")
done
echo "=== rows ($megabytes MB, $runs runs each)"
printf '%s\n' "${rows[@]}"
