#!/usr/bin/env bash
# Builds the tool and its benchmarks in Release in build-bench/ and prints every
# performance figure: CRC and MD5 throughput, otaWrite against a bare pty loop, the
# transfer's CPU time against a flush/write/read loop, peak memory of a 16 MiB update,
# the CPU time of the tool's waits, and, on a private JACK server, the time from the
# update-mode message to the first probe of the whole device and the CPU time of the
# watch for its return; and a bench of units: one unit, then four with -all, each with a
# 1.5 s wipe and 2 ms per data frame for a 512 KiB image, with the tool's CPU time per
# unit and its peak memory. Takes about 6 minutes.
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

echo
echo "== A bench of units: one, then four side by side with -all =="
# The units are otaflash-fakedev --units N on a private JACK server (one at a time on
# the machine, as the tests have them); the tool runs with -exit, so that its time is
# from its start to its end: the messages, the wait, the updates and the units' return.
bench_units() {
    local work jack jackd_pid device_pid units args figures
    work=$(mktemp -d)
    jack="otaflash-bench-units-$$"
    exec 9>/tmp/otaflash-jack-server.lock
    flock 9
    # Nothing started here may keep the lock (descriptor 9) once the bench is over.
    /usr/bin/jackd -n "$jack" --no-realtime -S -d dummy -p 2048 >/dev/null 2>&1 9>&- &
    jackd_pid=$!
    trap 'kill -INT "$jackd_pid" 2>/dev/null || true' EXIT
    /usr/bin/jack_wait --server "$jack" --wait --timeout 10 >/dev/null 2>&1
    python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 255 for i in range(512 * 1024)))' \
        >"$work/app.bin"
    for units in 1 4; do
        : >"$work/ports"
        "$build/otaflash-fakedev" --jack "$jack" --units "$units" --port-file "$work/ports" \
            --listed-as "usb 303a" --wipe-delay 1500 --write-latency 2 >/dev/null 2>&1 9>&- &
        device_pid=$!
        sleep 1  # the units join the JACK server
        args=(-exit)
        ((units > 1)) && args=(-all -exit)
        (cd "$work" && OTAFLASH_TEST_PORTS="$work/ports" JACK_DEFAULT_SERVER="$jack" \
            JACK_NO_START_SERVER=1 ALSA_CONFIG_PATH=/dev/null \
            /usr/bin/time -f "%e %U %S %M %x" -o "$work/time" \
            "$OLDPWD/$build/otaflash-testbed" "${args[@]}" >"$work/out-$units" \
            2>"$work/err-$units" 9>&-) || true
        kill -TERM "$device_pid"
        wait "$device_pid" || true
        read -r seconds user system peak status < <(tail -n 1 "$work/time")
        figures[units]="$seconds"
        printf '%d unit(s)%s: %.2f s, status %s, CPU %.0f ms per unit, peak RSS %d KiB\n' \
            "$units" "$( ((units > 1)) && echo " with -all")" "$seconds" "$status" \
            "$(echo "($user + $system) * 1000 / $units" | bc -l)" "$peak"
        grep -c '^Unit ' "$work/out-$units" >/dev/null && ((units > 1)) &&
            echo "  $(grep -c '^Unit ' "$work/out-$units") blocks; $(grep 'units updated' "$work/err-$units")"
    done
    kill -INT "$jackd_pid"
    wait "$jackd_pid" || true
    trap - EXIT
    exec 9>&-
    local ratio
    ratio=$(echo "${figures[4]} / ${figures[1]}" | bc -l)
    printf 'four units take %.2f times one (target: at most 1.3)\n' "$ratio"
    rm -rf "$work"
}
bench_units
