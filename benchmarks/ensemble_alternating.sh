#!/usr/bin/env bash
# Times applying the ensemble patch of each library pair against `xdelta3 -d` in alternating whole-process runs,
# in milliseconds, for differences the 10 ms clock of benchmarks/ensemblepatch.sh cannot show: each round runs
# the applier, then `xdelta3 -d` (then BASELINE's applier, when given: another build's `ensemblepatch` driver,
# with patches of its own), the output removed before every run and every result compared with the new file.
# Prints the medians, their ratio to xdelta3 and the load; then each applier's median peak memory over MEMRUNS
# runs (default 5, `/usr/bin/time -f %M`). The pairs are those of benchmarks/library_pairs.sh; the patches are
# made once (untimed) in the work directory, as benchmarks/ensemblepatch.sh makes them. Not run by CI.
# Usage: [BASELINE=driver] [MEMRUNS=n] benchmarks/ensemble_alternating.sh ROUNDS NAME... [work-directory]
#        e.g. benchmarks/ensemble_alternating.sh 25 libgs libpython libjvm
set -euo pipefail
cd "$(dirname "$0")/.."
source benchmarks/common.sh
build=build-bench
rounds=$1
shift
names=()
work=$build/ensemble
for arg in "$@"; do
    if [ -d "$arg" ]; then work=$arg; else names+=("$arg"); fi
done
libraries=$build/library-pairs
build_bench "$build" ensemblepatch
tool=$build/benchmarks/ensemblepatch
mkdir -p "$work"
out=$work/alternating.out

# Milliseconds of one command, to a tenth.
milliseconds() {
    local start end
    rm -f "$out"
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    awk -v ns="$((end - start))" 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}

peak() {
    local i
    for i in $(seq "${MEMRUNS:-5}"); do
        rm -f "$out"
        /usr/bin/time -f "%M" -o "$work/time" "$@" > /dev/null
        cat "$work/time"
    done | median
}

print_load start
for name in "${names[@]}"; do
    old=$libraries/$name-old new=$libraries/$name-new
    [ -f "$old" ] && [ -f "$new" ] || { echo "$name: no pair in $libraries (benchmarks/library_pairs.sh)" >&2; exit 1; }
    patch=$work/$name.ensemble xd3=$work/$name.xd3
    [ -f "$patch" ] || "$tool" make "$old" "$new" "$patch" > "$work/$name.elements"
    [ -f "$xd3" ] || xdelta3 -e -9 -f -B $((1 << 30)) -s "$old" "$new" "$xd3"
    ensemble=(); xdelta=(); baseline=()
    for _ in $(seq "$rounds"); do
        ensemble+=("$(milliseconds "$tool" apply "$old" "$patch" "$out")")
        cmp -s "$new" "$out" || { echo "ensemble did not reproduce $new" >&2; exit 1; }
        xdelta+=("$(milliseconds xdelta3 -d -f -B $((1 << 30)) -s "$old" "$xd3" "$out")")
        cmp -s "$new" "$out" || { echo "xdelta3 did not reproduce $new" >&2; exit 1; }
        if [ -n "${BASELINE:-}" ]; then
            [ -f "$work/$name.baseline" ] || "$BASELINE" make "$old" "$new" "$work/$name.baseline" > /dev/null
            baseline+=("$(milliseconds "$BASELINE" apply "$old" "$work/$name.baseline" "$out")")
            cmp -s "$new" "$out" || { echo "baseline did not reproduce $new" >&2; exit 1; }
        fi
    done
    e=$(echo "${ensemble[@]}" | median) x=$(echo "${xdelta[@]}" | median)
    line="$name: $rounds rounds, ensemble $e ms, xdelta3 -d $x ms, ratio $(awk -v a="$e" -v b="$x" 'BEGIN { printf "%.2f", a / b }')"
    if [ -n "${BASELINE:-}" ]; then
        b=$(echo "${baseline[@]}" | median)
        line="$line; baseline $b ms, ratio $(awk -v a="$b" -v b="$x" 'BEGIN { printf "%.2f", a / b }')"
    fi
    echo "$line"
    memory="$name: peak memory (kB) ensemble $(peak "$tool" apply "$old" "$patch" "$out"), xdelta3 -d $(peak xdelta3 -d -f -B $((1 << 30)) -s "$old" "$xd3" "$out")"
    [ -z "${BASELINE:-}" ] || memory="$memory, baseline $(peak "$BASELINE" apply "$old" "$work/$name.baseline" "$out")"
    echo "$memory"
done
rm -f "$out"
print_load end
