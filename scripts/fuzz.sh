#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs each for SECONDS (30 unless
# given), one after the other, from its seed corpus in fuzz/corpus/<target>/. What a
# run finds that is new goes to build-fuzz/corpus/<target>/ and seeds the next run.
# A crash (a sanitizer's finding, a failed check, a hang, memory running out) leaves
# its input under build-fuzz/crashes/<target>/ and the script ends with status 1 once
# every target has run. Installs clang and libFuzzer when they are missing.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
fi

scripts/install-deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=(app_image_fuzzer command_line_fuzzer quote_fuzzer ota_replies_fuzzer midi_name_fuzzer)
failed=()
for target in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$target
    crashes=build-fuzz/crashes/$target
    log=build-fuzz/$target.log
    mkdir -p "$corpus" "$crashes"
    # The first folder takes what is new; the seeds are only read.
    if build-fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "fuzz/corpus/$target" \
        >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        inputs=$(find "$corpus" -type f | wc -l)
        echo "$target: $runs runs in ${seconds}s ($rate/s), $inputs inputs in $corpus, no crash"
    else
        failed+=("$target")
        echo "$target: CRASH, input saved in $crashes/ (log: $log)"
        tail -n 80 "$log"
    fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "Fuzzing found crashes in: ${failed[*]}" >&2
    exit 1
fi
