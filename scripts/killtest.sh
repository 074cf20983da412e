#!/usr/bin/env bash
# Kills the real updater with SIGKILL as many times as asked and prints how many kills fell into each stage, how
# many left an installation at neither version ("broken") and how many left anything in the temporary directory
# ("residue"). Runs an end-to-end kill test in several processes at once, each with its own seed:
#  - by default as users run it: step one started from the installation hands over to step two in the session
#    directory, which is killed inside its replacement, deletion or commit; the next runs are step one, started at
#    once, first without the server, then with it (counts read "chosen stage/stage the log reached"). After
#    KILL_SETTLE_PERCENT (default 20) % of the kills the next run is killed too while it settles the killed
#    session ("settle-kill/..."), and the run after it settles both;
#  - with KILL_TEST=anytime: step two started from the installation, killed anywhere in the run.
# Every updater's sanitizer report, of a killed run or of any next one, goes to a file of its own in the log
# directory; any such report fails the test.
# Usage: scripts/killtest.sh [kills of step two, default 200] [processes, default 4] [build directory, default build-test]
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
processes=${2:-4}
build=${3:-build-test}
binary="$build/tests/endtoend_tests"
[ -x "$binary" ] || { echo "no $binary: build the tests first (scripts/test.sh $build)" >&2; exit 1; }

filter='ClientUpdate.KilledStepTwoIsSettledByTheNextRun*'
[ "${KILL_TEST:-}" = anytime ] && filter='ClientUpdate.KilledAtAnyMoment*'

logs=$(mktemp -d)
reports="$logs/sanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export CORVALINK_SETTLE_KILL_PERCENT=${KILL_SETTLE_PERCENT:-20}
base_seed=${KILL_SEED:-$(date +%s)}
echo "kills of step two: $kills in $processes processes, ${CORVALINK_SETTLE_KILL_PERCENT}% followed by a kill while" \
    "settling, seeds from $base_seed; logs in $logs"
pids=()
for ((p = 0; p < processes; p++)); do
    share=$(( kills / processes + (p < kills % processes ? 1 : 0) ))
    CORVALINK_KILLS=$share CORVALINK_KILL_SEED=$((base_seed + p)) \
        "$binary" --gtest_filter="$filter" >"$logs/run$p.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done

# Sum the "kill test counts:" lines of all processes.
grep -h '^kill test counts:' "$logs"/run*.log | sed 's/^kill test counts://' | tr ' ' '\n' | grep '=' |
    awk -F= '{ n[$1] += $2 } END { for (k in n) printf "%s: %d\n", k, n[k] }' | sort
grep -h '^kill test: seed' "$logs"/run*.log
# Sanitizer reports of the test processes and of every updater they started, killed or not.
report_files=$(find "$logs" -name 'sanitizer.*' -size +0 | sort)
if [ -n "$report_files" ]; then
    echo "sanitizer reports:"
    for f in $report_files; do
        echo "== $f"
        head -n 40 "$f"
    done
    status=1
else
    echo "sanitizer reports: none"
fi
[ "$status" -eq 0 ] && echo "all runs passed" || echo "FAILED: see $logs"
exit "$status"
