#!/usr/bin/env bash
# Builds everything in Debug with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; then the
# patch engine's tests under ThreadSanitizer (directory <build-directory>-tsan).
# Usage: scripts/test.sh [build-directory]   (default: build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A limit per test only against one that hangs: an hour on an idle machine, stretched by the load per processor
# now and by CORVALINK_TEST_TIME_SCALE (which the tests' own waits follow too).
limit=$(awk -v load="$(cut -d' ' -f1 /proc/loadavg)" -v cpus="$(nproc)" -v knob="${CORVALINK_TEST_TIME_SCALE:-1}" \
    'BEGIN { f = load / cpus; if (f < 1) f = 1; printf "%d", 3600 * f * knob }')
set +e
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout "$limit" 2>&1 | tee "$build/ctest-output.log"
tests_status=${PIPESTATUS[0]}

# The patch engine's tests once more under ThreadSanitizer, in a build of their own: the engine splits its
# work over helper threads that share buffers with the caller. Optimised a little (-O1), as ThreadSanitizer
# advises, and run in one shard per processor. The suffix sort runs on one thread only and is its slowest
# test, so it is left to the build above. Any report fails its shard (halt_on_error).
tsan_build="$build-tsan"
tsan="-fsanitize=thread -fno-omit-frame-pointer -O1"
tsan_status=0
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" >/dev/null &&
    cmake --build "$tsan_build" --target corvapatch_tests || tsan_status=$?
if [ "$tsan_status" -eq 0 ]; then
    shards=$(nproc)
    pids=()
    for ((i = 0; i < shards; i++)); do
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
            "$tsan_build/tests/corvapatch_tests" --gtest_filter='-SuffixSort*' >"$tsan_build/shard-$i.log" 2>&1 &
        pids+=($!)
    done
    for ((i = 0; i < shards; i++)); do
        if ! wait "${pids[$i]}"; then
            tsan_status=1
            cat "$tsan_build/shard-$i.log"
        fi
    done
fi
[ "$tsan_status" -eq 0 ] && echo "ThreadSanitizer: patch engine tests passed, no reports" ||
    echo "ThreadSanitizer: patch engine tests FAILED (see above)"

# Bounded fuzzing runs of the untrusted-input parsers, when the fuzz script exists.
fuzz_status=0
if [ -x scripts/fuzz.sh ]; then
    scripts/fuzz.sh
    fuzz_status=$?
fi
set -e

# The test counts once more as the last line, so they are not buried under the fuzzers' output.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$build/ctest-output.log" | tail -n 1)
if [ -n "$summary" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    [ "$fuzz_status" -eq 0 ] || echo "fuzzing FAILED (see above)"
    [ "$tsan_status" -eq 0 ] || echo "ThreadSanitizer run FAILED (see above)"
    echo "tests: $((total - failed)) passed, $failed failed"
fi
[ "$tests_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
