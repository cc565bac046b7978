#!/usr/bin/env bash
# Builds otaflash and runs a whole update as a user meets it, without hardware: a private
# JACK server is the computer's MIDI system, the simulated device is a MIDI instrument on
# it, and the test bed variant of the tool runs -fn u on a 1 MiB sample application image
# (scripts/make-sample-image.py). The tool's MIDI message switches the device, whose
# MIDI input goes (it re-enumerates) and whose serial port appears 1.5 s later, listed
# after three ports that never answer (a built-in UART, a Bluetooth link, another
# instrument's USB port); the tool probes the new port as soon as it appears. The device
# erases (3 s per MiB) and writes like a real flash, and reboots after the activation,
# its MIDI input back: the tool says so on standard error.
# scripts/demo.sh bench: a bench of three such units instead, updated side by side by
# one run with -all -exit; the tool prints each unit's block as it is done, then End,
# then a summary on standard error, and ends with its exit status.
# Everything the demo starts is stopped at the end, also when it is interrupted.
set -euo pipefail
part=${1:-}
[[ -z $part || $part == bench ]] || {
    echo "usage: scripts/demo.sh [bench]" >&2
    exit 2
}
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target otaflash-testbed otaflash-fakedev

work=$(mktemp -d)
jackd_pid='' device_pid='' tool_pid='' silent_pids=()
cleanup() {
    trap - INT TERM EXIT
    # The tool first, then the devices, then the server they use (jackd ignores SIGTERM).
    for pid in "$tool_pid" "$device_pid" "${silent_pids[@]}"; do
        [[ -n $pid ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [[ -n $jackd_pid ]]; then
        kill -INT "$jackd_pid" 2>/dev/null || true
        wait "$jackd_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true  # the labelling readers end with their pipes
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "demo: $*" >&2
    exit 1
}

# Prints each line of standard input on the demo's standard output (descriptor 3), after
# the seconds since the demo began and a label, and keeps a copy in a file for the waits
# below.
exec 3>&1
start_us=${EPOCHREALTIME//[!0-9]/}
label() {
    local name=$1 copy=$2 line now tenths
    while IFS= read -r line; do
        now=${EPOCHREALTIME//[!0-9]/}  # no subshell: a line is labelled as it comes
        tenths=$(((now - start_us) / 100000))
        printf '%3d.%ds %-12s | %s\n' $((tenths / 10)) $((tenths % 10)) "$name" "$line" >&3
        printf '%s\n' "$line" >>"$copy"
    done
}

# Waits up to $2 seconds for a line matching the extended regular expression $3 in $1.
wait_for_line() {
    local deadline=$((SECONDS + $2))
    until grep -qE "$3" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# The test suite's private JACK servers take this lock so that only one runs at a time;
# so does the demo, to leave a test running on this machine undisturbed.
exec 9>>/tmp/otaflash-jack-server.lock
if ! flock -n 9; then
    echo "Waiting for a test's JACK server to finish..."
    flock -w 300 9 || fail "the JACK server lock stayed taken"
fi

export JACK_DEFAULT_SERVER="otaflash-demo-$$" JACK_NO_START_SERVER=1
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -S -d dummy -p 2048 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
jack_wait --server "$JACK_DEFAULT_SERVER" --wait --timeout 10 >>"$work/jackd.log" 2>&1 ||
    fail "the JACK server did not start: $(cat "$work/jackd.log")"

scripts/make-sample-image.py $((1024 * 1024)) "$work/app.bin"  # a sample firmware image

if [[ $part == bench ]]; then
    : >"$work/ports"
    cat <<EOF
A private JACK server ($JACK_DEFAULT_SERVER) is this computer's MIDI system. On it run
three simulated units, MIDI instruments otaflash-fakedev-1 to -3 whose serial ports
appear only in their update mode, each with its USB serial number; the test bed finds
serial ports in $work/ports.
Running: otaflash-testbed -all -exit   (in $work, with a 1 MiB app.bin)

EOF
    "$top/build/otaflash-fakedev" --jack "$JACK_DEFAULT_SERVER" --units 3 \
        --port-file "$work/ports" --listed-as 'usb 303a' --erase-per-mib 3000 --write-latency 2 \
        >"$work/device.out" 2> >(label units "$work/device.log") &
    device_pid=$!
    for unit in 1 2 3; do
        wait_for_line "$work/device.log" 10 "otaflash-fakedev-$unit.*waiting for the update-mode" ||
            fail "simulated unit $unit did not start"
    done
    status=0
    (cd "$work" && OTAFLASH_TEST_PORTS="$work/ports" exec "$top/build/otaflash-testbed" -all -exit) \
        </dev/null > >(label otaflash "$work/tool.out") 2> >(label "otaflash:err" "$work/tool.err") ||
        status=$?
    sleep 0.2  # let the last labelled lines out
    cat <<EOF

The tool ended with status $status (0: every unit updated and back as an instrument).
Each unit's lines came as one block, headed by its port and serial number, when the unit
was done; otaflash:err carried each unit's progress, tagged with its port, and after End
the summary.
EOF
    exit 0
fi
# The computer's other serial ports, which never answer, each with what the system says
# of it: each would cost 23 s if it were tried before the device.
: >"$work/ports"
for kind in other bluetooth 'usb 2341'; do
    out="$work/silent-${#silent_pids[@]}.out"
    "$top/build/otaflash-fakedev" --silent >"$out" 2>/dev/null &
    silent_pids+=($!)
    wait_for_line "$out" 10 '^/' || fail "a silent port did not start"
    printf '%s\t%s\n' "$(head -n 1 "$out")" "${kind/ /$'\t'}" >>"$work/ports"
done
cat <<EOF
A private JACK server ($JACK_DEFAULT_SERVER) is this computer's MIDI system. On it runs
the simulated device, a MIDI instrument whose serial port appears only in its update
mode; the test bed finds serial ports in $work/ports. It lists three
ports that never answer, then the device's, with what the system would say of each:
$(sed 's/^/  /; s/\t/ /g' "$work/ports")
  (the device's port, once it appears) usb 303a
Running: otaflash-testbed -fn u   (in $work, with a 1 MiB app.bin)

EOF

"$top/build/otaflash-fakedev" --jack "$JACK_DEFAULT_SERVER" --port-file "$work/ports" \
    --listed-as 'usb 303a' --erase-per-mib 3000 --write-latency 2 \
    >"$work/device.out" 2> >(label device "$work/device.log") &
device_pid=$!
wait_for_line "$work/device.log" 10 'waiting for the update-mode message' ||
    fail "the simulated device did not start"

(cd "$work" && OTAFLASH_TEST_PORTS="$work/ports" exec "$top/build/otaflash-testbed" -fn u) \
    </dev/null > >(label otaflash "$work/tool.out") 2> >(label "otaflash:err" "$work/tool.err") &
tool_pid=$!
wait_for_line "$work/tool.out" 120 '^End$' || fail "no End within 120 s"
wait_for_line "$work/device.log" 10 'back in normal mode' || fail "the device did not reboot"
wait_for_line "$work/tool.err" 35 '^The device (is back|has not come back)' ||
    fail "the tool did not say whether the device came back"
sleep 0.2  # let the last labelled lines out

cat <<'EOF'

otaflash:err is the tool's standard error. Its first line says which firmware app.bin
holds (a made-up image here). On a machine without an ALSA MIDI sequencer (a server, a
container) the next one says that JACK serves instead. Its last line says that the
device is back as a MIDI instrument. The tool stays idle after End until it is closed;
the demo closes it now, and stops the device and the JACK server.
EOF
