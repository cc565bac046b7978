#!/usr/bin/env bash
# Builds the tool and its benchmarks in Release in build-bench/ and prints every
# performance figure: CRC and MD5 throughput, otaWrite against a bare pty loop, the
# transfer's CPU time against a flush/write/read loop, peak memory of a 16 MiB update,
# the CPU time of the tool's waits, and, on a private JACK server, the time from the
# update-mode message to the first probe of the whole device and the CPU time of the
# watch for its return. Takes about 5 minutes.
# scripts/bench.sh web: the web page's figures instead (tests/web/bench.mjs): its
# download compressed, its own CPU time per data frame, and a 4 MiB update on Chromium's
# own Web Serial beside the console tool (as root: in the rig of tests/web/rig/). Takes
# about 2 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOTAFLASH_BUILD_BENCHMARKS=ON >/dev/null

if [[ ${1:-} == web ]]; then
    cmake --build "$build" -j 2 --target otaflash-testbed otaflash-fakedev otaflash-serial-relay \
        otaflash-web-midi
    scripts/install-deps.sh chromium iproute2 util-linux python3
    (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
    scripts/web.sh
    OTAFLASH_BUILD_DIR="$PWD/$build" exec tests/web/rig/enter.sh node tests/web/bench.mjs \
        "$PWD/build-web/site"
fi

cmake --build "$build" -j 2 --target link_bench transfer_cpu process_figures otaflash-testbed \
    otaflash-fakedev

echo
echo "== CPU and transfer (Google Benchmark) =="
"$build/link_bench" "$@"
echo
echo "== The transfer's CPU time, sender processes side by side =="
"$build/transfer_cpu" 15
echo
echo "== Whole runs of the test bed against the simulated device =="
"$build/process_figures" "$PWD/$build"
