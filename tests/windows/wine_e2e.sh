#!/usr/bin/env bash
# A whole run of the Windows test bed (-fn u) under Wine against the simulated device:
# the device serves a pseudo-terminal that Wine knows as COM5 (wine-prefix.sh maps COM5
# to a symbolic link, pointed here at the device's port), the test bed's port list names
# COM5, and the image that reaches the device must be app.bin.
# With "jam", the port takes no more data once the third data frame came: the update
# must stop after the write's time-out, and nothing may be activated.
# With "interrupt", Ctrl-C reaches the tool in the middle of the transfer (Wine turns
# SIGINT into the console's Ctrl-C event): it must end without another line of the
# report, say last on standard error that the device waits in its update mode, leave the
# port closed, and activate nothing.
# With "order", the tool is the shipped otaflash.exe, which takes its ports from the
# registry's serial device map and their kinds from SetupAPI: the map lists COM6 (another
# instrument's USB port), COM7 (a built-in UART) and COM8 (a Bluetooth link) ahead of
# COM5, and SetupAPI's devices (entered in Wine's Enum tree) say that COM5 is the
# device's own USB port. COM6 to COM8 lead nowhere, so an open of any of them would show
# as "Serial open error": the device's port must be the first and only one tried.
# With "all", two devices, on COM5 and COM6 (its link beside COM5's, wine-com6), and the
# test bed runs -all -exit: each device gets the whole image, each unit's lines come as
# one block headed by its COM port, "End" once, and the status is 0.
#   wine_e2e.sh <otaflash-fakedev> <wine64> <otaflash[-testbed].exe> <COM5 link> [jam|order|interrupt|all]
# WINEPREFIX and the rest come from the test's environment.
set -euo pipefail
fakedev=$1 wine=$2 tool=$3 link=$4 scenario=${5:-whole}

work=$(mktemp -d)
device_pid='' tool_pid=''
ports_class='{4D36E978-E325-11CE-BFC1-08002BE10318}'
enum='HKLM\System\CurrentControlSet\Enum'
serialcomm='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
# COMn, its device's instance id; in the serial device map's order, the device last.
order_devices=(
    COM6 'USB\VID_2341&PID_0043\otaflash-e2e'
    COM7 'ACPI\PNP0501\otaflash-e2e'
    COM8 'BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\otaflash-e2e'
    COM5 'USB\VID_303A&PID_1001&MI_00\otaflash-e2e'
)
reg() { "$wine" reg "$@" </dev/null >>"$work/reg.log" 2>&1; }
cleanup() {
    # The tool first: the device's port must not close while Wine still has it open.
    if [[ -n $tool_pid ]]; then kill "$tool_pid" 2>/dev/null || true; wait "$tool_pid" 2>/dev/null || true; fi
    if [[ -n $device_pid ]]; then kill "$device_pid" 2>/dev/null || true; wait "$device_pid" 2>/dev/null || true; fi
    if [[ $scenario == order ]]; then
        for ((i = 0; i < ${#order_devices[@]}; i += 2)); do
            reg delete "$serialcomm" /v "\\Device\\otaflashE2e${order_devices[i]}" /f || true
            reg delete "$enum\\${order_devices[i + 1]}" /f || true
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for file in tool.out tool.err device.log; do
        echo "--- $file" >&2
        cat "$work/$file" >&2 2>/dev/null || true
    done
    exit 1
}

# Waits up to $2 seconds for the extended regular expression $3 in file $1.
wait_for_line() {
    local deadline=$((SECONDS + $2))
    until grep -qE "$3" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# 5 full chunks and a short one, every byte value many times.
mkdir -p "$work/run" "$work/device"
for ((i = 0; i < 256; ++i)); do printf "\\$(printf %03o "$i")"; done >"$work/byte-values"
for ((i = 0; i < 21; ++i)); do cat "$work/byte-values"; done | head -c 5243 >"$work/run/app.bin"
size=$(stat -c %s "$work/run/app.bin")
printf 'COM5\n' >"$work/run/ports"
if [[ $scenario == order ]]; then
    for ((i = 0; i < ${#order_devices[@]}; i += 2)); do
        reg add "$enum\\${order_devices[i + 1]}" /v ClassGUID /t REG_SZ /d "$ports_class" /f &&
            reg add "$enum\\${order_devices[i + 1]}\\Device Parameters" /v PortName /t REG_SZ \
                /d "${order_devices[i]}" /f &&
            reg add "$serialcomm" /v "\\Device\\otaflashE2e${order_devices[i]}" /t REG_SZ \
                /d "${order_devices[i]}" /f ||
            fail "cannot enter ${order_devices[i]} in Wine's registry: $(cat "$work/reg.log")"
    done
fi

# The processes that have the device's port open.
port_holders() {
    local port
    port=$(grep -m1 '^/' "$work/device.out")
    # Processes end while find looks: it then fails, and what it found still counts.
    { find /proc/[0-9]*/fd -lname "$port" 2>/dev/null || true; } | cut -d/ -f3 | sort -u
}

if [[ $scenario == all ]]; then
    second_pid=''
    trap 'if [[ -n $second_pid ]]; then kill "$second_pid" 2>/dev/null || true; fi; cleanup' EXIT
    mkdir -p "$work/device-6"
    "$fakedev" --wine --link "$link" --save "$work/device" >"$work/device.out" 2>"$work/device.log" &
    device_pid=$!
    "$fakedev" --wine --link "${link%com5}com6" --save "$work/device-6" >"$work/device-6.out" \
        2>"$work/device-6.log" &
    second_pid=$!
    wait_for_line "$work/device.out" 10 '^/' || fail "the simulated device did not start"
    wait_for_line "$work/device-6.out" 10 '^/' || fail "the second simulated device did not start"
    printf 'COM5\nCOM6\n' >"$work/run/ports"
    status=0
    (cd "$work/run" && OTAFLASH_TEST_PORTS=ports timeout 120 "$wine" "$tool" -all -exit) \
        </dev/null >"$work/tool.out" 2>"$work/tool.err" || status=$?
    ((status == 0)) || fail "status $status, expected 0"
    mapfile -t output < <(tr -d '\r' <"$work/tool.out")
    [[ ${output[0]} == 'Ver 1.8' && ${output[1]} == "Found app firmware, length $size" ]] ||
        fail "first lines: ${output[0]} / ${output[1]}"
    [[ ${output[-1]} == End ]] || fail "the last line is not End"
    (($(grep -c '^End$' "$work/tool.out") == 1)) || fail "End more than once"
    (($(grep -c '^Unit COM[56]$' "$work/tool.out") == 2)) || fail "not two Unit lines"
    # Each block: its Unit line, then the lines of a single run from "Device res correct".
    block=(Unit 'Device res correct' 'Fw update' crc MD5 'Device res correct' 'Wipe flash'
        'Wipe time' 'Update time' 'App active' 'App active')
    for start in 2 13; do
        for i in "${!block[@]}"; do
            [[ ${output[start + i]} == "${block[i]}"* ]] ||
                fail "line $((start + i + 1)): '${output[start + i]}', expected ${block[i]}"
        done
    done
    ((${#output[@]} == 25)) || fail "${#output[@]} output lines, expected 25"
    kill "$second_pid"
    wait "$second_pid" || true
    second_pid=''
    cmp -s "$work/run/app.bin" "$work/device/image-0.bin" || fail "COM5's image differs from app.bin"
    cmp -s "$work/run/app.bin" "$work/device-6/image-0.bin" || fail "COM6's image differs from app.bin"
    grep -q '^2 of 2 units updated\.' "$work/tool.err" || fail "no summary"
    echo "PASS: two units updated side by side, each in one block, status 0"
    exit 0
fi

device_options=(--wine --link "$link" --save "$work/device" --log)
[[ $scenario == jam ]] && device_options+=(--jam-at 2)
[[ $scenario == interrupt ]] && device_options+=(--write-latency 300)
"$fakedev" "${device_options[@]}" >"$work/device.out" 2>"$work/device.log" &
device_pid=$!
wait_for_line "$work/device.out" 10 '^/' || fail "the simulated device did not start"

started=${EPOCHREALTIME/./}
(cd "$work/run" && OTAFLASH_TEST_PORTS=ports exec "$wine" "$tool" -fn u) \
    </dev/null >"$work/tool.out" 2>"$work/tool.err" &
tool_pid=$!
wait_for_line "$work/tool.out" 60 '^Device res correct$' || fail "no device within 60 s"
found_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
if [[ $scenario == interrupt ]]; then
    wait_for_line "$work/device.log" 30 ' data file 0 offset 1024 ' || fail "no transfer"
    [[ -n $(port_holders) ]] || fail "nobody holds the port during the transfer"
    lines_before=$(wc -l <"$work/tool.out")
    kill -INT "$tool_pid"
    for ((i = 0; i < 100; ++i)); do
        kill -0 "$tool_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$tool_pid" 2>/dev/null && fail "the tool did not end within 10 s of Ctrl-C"
    wait "$tool_pid" 2>/dev/null || true
    tool_pid=''
    holders=$(port_holders)
    [[ -z $holders ]] || fail "processes $holders still hold the port"
    (($(wc -l <"$work/tool.out") == lines_before)) || fail "lines after Ctrl-C: $(tail -n +$((lines_before + 1)) "$work/tool.out")"
    note='Stopped: the device waits in its update mode. Run otaflash again to finish the update.'
    [[ $(tail -n 1 "$work/tool.err") == "$note" ]] || fail "standard error does not end with the note"
    kill "$device_pid"
    wait "$device_pid" || fail "the simulated device failed"
    device_pid=''
    ! grep -q ' activate ' "$work/device.log" || fail "the image was activated"
    echo "PASS: Ctrl-C in the transfer ended the tool, the port closed, nothing activated"
    exit 0
fi
# Two triggers with their sleeps take 8 s before the probe.
wait_for_line "$work/tool.out" 90 '^End$' || fail "no End within 90 s"
sleep 0.5  # nothing may follow End
kill "$tool_pid"
wait "$tool_pid" 2>/dev/null || true
tool_pid=''
kill "$device_pid"
wait "$device_pid" || fail "the simulated device failed"
device_pid=''

# CRC-16/MODBUS of app.bin, as the tool prints it.
crc=$((0xFFFF))
for byte in $(od -An -v -tu1 "$work/run/app.bin"); do
    ((crc ^= byte))
    for ((bit = 0; bit < 8; ++bit)); do
        if ((crc & 1)); then ((crc = (crc >> 1) ^ 0xA001)); else ((crc >>= 1)); fi
    done
done
crc_hex=$(printf %X "$crc")
md5=$(md5sum "$work/run/app.bin" | cut -c1-32 | tr a-f A-F)
duration='([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]*[1-9])?s|[0-9]+(\.[0-9]*[1-9])?(ms|µs)|[0-9]+ns'

expected_output=(
    '^Ver 1\.8$'
    "^Found app firmware, length $size\$"
    '^Device res correct$'
    '^Fw update$'
    "^crc $crc_hex\$"
    "^MD5 $md5\$"
    '^Device res correct$'
    '^Wipe flash$'
    "^Wipe time ($duration)\$"
)
if [[ $scenario == jam ]]; then
    expected_output+=('^Update stopped: the device took no data for 10s during the transfer; the image was not activated$')
else
    expected_output+=("^Update time ($duration)\$" '^App active$' '^App active 5a5a0105[0-9a-f]{40}$')
fi
expected_output+=('^End$')
mapfile -t output <"$work/tool.out"
((${#output[@]} == ${#expected_output[@]})) ||
    fail "${#output[@]} output lines, expected ${#expected_output[@]}"
for i in "${!expected_output[@]}"; do
    [[ ${output[i]} =~ ${expected_output[i]} ]] || fail "output line $((i + 1)): '${output[i]}'"
done

# Before the triggers, what app.bin is (not an application image here).
first_error=$(head -n 1 "$work/tool.err")
[[ $first_error == './app.bin: not an ESP32-S3 application image: it starts with 00 01 02 03, not E9' ]] ||
    fail "first line on standard error: '$first_error'"

# No MIDI output under Wine here: nothing of RtMidi's on standard error, and no blank line
# (the device answered, so nothing is said of MIDI either).
! grep -q 'MidiOut' "$work/tool.err" || fail "RtMidi's text on standard error"
! grep -qx $'\r*' "$work/tool.err" || fail "a blank line on standard error"

# Every frame, as the device saw it: the probe, set, wipe, each chunk, activate.
expected_frames=(
    "set file 0 length $size crc FFFF chunk 1024"
    "set file 0 length $size crc $crc_hex chunk 1024"
    "wipe file 0"
)
sent=$size
[[ $scenario == jam ]] && sent=$((3 * 1024))
for ((offset = 0; offset < sent; offset += 1024)); do
    length=$((size - offset < 1024 ? size - offset : 1024))
    expected_frames+=("data file 0 offset $offset length $length")
done
[[ $scenario == jam ]] || expected_frames+=("activate file 0")
mapfile -t frames < <(sed -E 's/^[0-9]+ ms //' "$work/device.log")
[[ "$(printf '%s\n' "${frames[@]}")" == "$(printf '%s\n' "${expected_frames[@]}")" ]] ||
    fail "the device saw other frames than expected"

if [[ $scenario == jam ]]; then
    echo "PASS: the update stopped after ${#expected_frames[@]} frames, nothing activated"
    exit 0
fi
cmp -s "$work/run/app.bin" "$work/device/image-0.bin" || fail "the device's image differs from app.bin"
echo "PASS: ${#expected_frames[@]} frames, $size bytes, image equal to app.bin; device found $((found_ms / 1000)).$((found_ms % 1000 / 100)) s after the start"
