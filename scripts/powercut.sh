#!/usr/bin/env bash
# Cuts the power of the real updater as many times as asked on each file system (ext4 and xfs images mounted
# through loop devices; needs root) and prints what each cut left, by file system and stage: what the device held
# right after the cut, what the next run left offline, and what the run after it left online. Runs the
# end-to-end power-cut test in several processes at once, each with its own seed.
# Usage: scripts/powercut.sh [samples per file system, default 200] [processes, default 4]
#                            [build directory, default build-test]
# POWERCUT_SEED sets the first seed (the processes get it, it + 1, ...); POWERCUT_FS the file systems ("ext4,xfs");
# POWERCUT_NO_COMMIT=1 leaves out the metadata commit before each cut; POWERCUT_TMP_LOST=1 empties the
# temporary directory after each cut, as a reboot does where it is a tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."
samples=${1:-200}
processes=${2:-4}
build=${3:-build-test}
binary="$build/tests/endtoend_tests"
[ -x "$binary" ] || { echo "no $binary: build the tests first (scripts/test.sh $build)" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export CORVALINK_POWERCUT_FS=${POWERCUT_FS:-ext4,xfs}
export CORVALINK_POWERCUT_NO_COMMIT=${POWERCUT_NO_COMMIT:-0}
export CORVALINK_POWERCUT_TMP_LOST=${POWERCUT_TMP_LOST:-0}
logs=$(mktemp -d)
base_seed=${POWERCUT_SEED:-$(date +%s)}
echo "power cuts: $samples per file system ($CORVALINK_POWERCUT_FS) in $processes processes, seeds from" \
     "$base_seed; logs in $logs"

pids=()
# Whatever happens, nothing of the runs stays mounted or attached, and the kernel's write-back comes back.
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    awk -v dir="$logs/" '{ gsub(/\\040/, " ", $2); if (index($2, dir) == 1) print $2 }' /proc/mounts |
        while IFS= read -r mnt; do umount -l "$mnt" || true; done
    losetup --list --noheadings --output NAME,BACK-FILE 2>/dev/null |
        while read -r dev file; do case "$file" in "$logs"/*) losetup -d "$dev" || true ;; esac; done
    # The values saved by a test process that did not end on its own, when no process holds them any more.
    local hold=/run/corvalink-writeback-hold
    if [ -f "$hold/saved" ] && flock -n -x "$hold/holders" true; then
        read -r writeback expire <"$hold/saved"
        echo "$writeback" >/proc/sys/vm/dirty_writeback_centisecs
        echo "$expire" >/proc/sys/vm/dirty_expire_centisecs
        rm -f "$hold/saved"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for ((p = 0; p < processes; p++)); do
    share=$(( samples / processes + (p < samples % processes ? 1 : 0) ))
    [ "$share" -gt 0 ] || continue
    # TMPDIR inside the log directory: the images and mount points of the runs are found there afterwards.
    mkdir -p "$logs/tmp$p"
    TMPDIR="$logs/tmp$p" CORVALINK_POWERCUTS=$share CORVALINK_POWERCUT_SEED=$((base_seed + p)) \
        "$binary" --gtest_filter='PowerCut.*' >"$logs/run$p.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
pids=()

# One line per sample: "power cut sample: fs=... stage=... device=... offline=... online=... ms=...".
samples_of() { grep -h '^power cut sample:' "$logs"/run*.log | sed 's/^power cut sample: //'; }
# field <name>: the value of name=value on each line.
fields() { awk -v want="$1" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == want) print substr($i, n + 1) } }'; }
count() { sort | uniq -c | awk '{ printf "  %-8s %s\n", $1, substr($0, index($0, $2)) }'; }
lines=$(samples_of)
cut_lines=$(grep -v 'reached=finished' <<<"$lines" || true)
for what in device offline online; do
    case $what in
        device) echo "what the device held right after the cut (count, file system, stage, state):"; from=$cut_lines ;;
        offline) echo "what the next run left offline:"; from=$cut_lines ;;
        online) echo "what the run after it left online:"; from=$lines ;;
    esac
    [ -n "$from" ] && paste -d' ' <(fields fs <<<"$from") <(fields stage <<<"$from") <(fields "$what" <<<"$from") | count
done
finished=$(grep -c 'reached=finished' <<<"$lines" || true)
echo "runs that had ended before their cut: $finished"
paste -d' ' <(fields fs <<<"$lines") <(fields offline <<<"$lines") <(fields online <<<"$lines") <(fields ms <<<"$lines") |
    awk '{ n[$1]++; t[$1] += $4; sub(/\+empty-session-dir-left$/, "", $2); if (($2 != "v1" && $2 != "v2") || $3 != "v2") bad[$1]++ }
         END { for (fs in n) printf "%s: %d samples, %d not settled to one version offline or not v2 online, %.1f s per sample\n", fs, n[fs], bad[fs], t[fs] / n[fs] / 1000 }'
grep -h '^power cut: .*stages of a whole run\|^power cut: seed\|^power cut: skipped' "$logs"/run*.log || true
grep -h 'LeakSanitizer' "$logs"/run*.log | sort | uniq -c || true
[ "$status" -eq 0 ] && echo "all runs passed" || echo "FAILED: see $logs"
exit "$status"
