#!/usr/bin/env bash
# Builds otaflash and runs a complete update (-fn u) of a sample image without
# hardware: the test bed variant of the tool against the simulated device on a
# pseudo-terminal. Stops both once the tool has printed "End".
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target otaflash otaflash-testbed otaflash-fakedev

work=$(mktemp -d)
cleanup() {
    [[ -n ${TOOL_PID:-} ]] && kill "$TOOL_PID" 2>/dev/null
    [[ -n ${DEVICE_PID:-} ]] && kill "$DEVICE_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The simulated device prints the path of its serial port, then serves.
mkfifo "$work/device-out" "$work/tool-out"
"$top/build/otaflash-fakedev" >"$work/device-out" &
DEVICE_PID=$!
exec 3<"$work/device-out"
read -r -t 10 port <&3
echo "Simulated device on $port"

head -c 50000 /dev/urandom >"$work/app.bin"   # a sample firmware image
printf '%s\n' "$port" >"$work/ports"
echo "Running: otaflash-testbed -fn u   (in $work, with a 50,000-byte app.bin)"
echo "(Its standard error is left out: there the MIDI library reports that this machine"
echo " has no MIDI system.)"
echo

cd "$work"
OTAFLASH_TEST_PORTS="$work/ports" "$top/build/otaflash-testbed" -fn u >"$work/tool-out" 2>"$work/stderr.log" &
TOOL_PID=$!
exec 4<"$work/tool-out"
while IFS= read -r -t 120 line <&4; do
    printf '%s\n' "$line"
    [[ $line == End ]] && break
done
echo
echo "The tool stays idle after End until it is closed; the demo closes it now."
