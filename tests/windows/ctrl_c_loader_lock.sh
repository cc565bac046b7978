#!/usr/bin/env bash
# Ctrl-C while the run thread holds the loader lock: ctrl_c_probe.exe runs the tool's
# console handler while its run thread loads a slow DLL over and over. Wine turns SIGINT
# into the console's Ctrl-C event, on a thread of its own. The process must end within
# 5 s, with the status of a Ctrl-C (STATUS_CONTROL_C_EXIT, whose low byte Wine passes on).
#   ctrl_c_loader_lock.sh <wine64> <ctrl_c_probe.exe>
# WINEPREFIX and the rest come from the test's environment.
set -euo pipefail
wine=$1 probe=$2

work=$(mktemp -d)
probe_pid=''
cleanup() {
    if [[ -n $probe_pid ]]; then kill -KILL "$probe_pid" 2>/dev/null || true; wait "$probe_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- standard output" >&2; cat "$work/out" >&2 || true
    echo "--- standard error" >&2; cat "$work/err" >&2 || true
    exit 1
}

"$wine" "$probe" </dev/null >"$work/out" 2>"$work/err" &
probe_pid=$!
deadline=$((SECONDS + 30))
until grep -q '^loading' "$work/out" 2>/dev/null; do
    kill -0 "$probe_pid" 2>/dev/null || fail "the probe ended before its loop"
    ((SECONDS < deadline)) || fail "the probe did not begin its loop within 30 s"
    sleep 0.1
done
sleep 1  # a few loads and unloads
kill -INT "$probe_pid"
for ((i = 0; i < 50; ++i)); do
    kill -0 "$probe_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$probe_pid" 2>/dev/null && fail "still running 5 s after Ctrl-C"
status=0
wait "$probe_pid" || status=$?
probe_pid=''
((status == 0x3A)) || fail "exit status $status, expected $((0x3A)) (STATUS_CONTROL_C_EXIT)"
echo "PASS: Ctrl-C during a DLL load ended the process"
