#!/usr/bin/env bash
# Builds otaflash and runs every test: the Linux suite in build/, the web page in
# headless Chromium against the simulated device, 30 seconds of fuzzing for each parser
# of outside input in build-fuzz/, then the Windows build under Wine in
# build-win/; then builds and checks both packages in build/packages/. Installs what is
# missing first.
# scripts/test.sh asan: the Linux suite alone, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

# JACK registers its servers in /dev/shm, eight at most, and a server that was killed
# outright (a test run cut short) keeps its entry: with none running, start clean.
clear_stale_jack_servers() {
    if ! pgrep -x jackd >/dev/null; then
        rm -rf /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_*
    fi
}

preset=ci
if [[ ${1:-} == asan ]]; then
    preset=asan
fi

scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
clear_stale_jack_servers
ctest --preset "$preset"
if [[ $preset == asan ]]; then
    exit 0
fi
scripts/test-browser.sh
scripts/fuzz.sh 30

if [[ -x scripts/build-windows.sh ]]; then
    scripts/build-windows.sh
fi

scripts/package.sh
