#!/usr/bin/env bash
# The tool double-clicked without app.bin: its console window is its own and would close
# with it, so it says "Press any key to close this window." and waits for a key; its exit
# status stays 0. Run from an existing console (cmd /c, which shares its console), it
# ends at once, as it always did. Each runs on a terminal of its own (script), which Wine
# makes the console.
#   own_console.sh <wine64> <otaflash.exe>
# WINEPREFIX and the rest come from the test's environment.
set -euo pipefail
wine=$1 tool=$2

work=$(mktemp -d)
pid=''
cleanup() {
    if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    exec 3>&- || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- what the terminal showed" >&2; cat -v "$work/typescript" >&2 || true
    exit 1
}
wait_for_text() {  # <text> <seconds>
    local deadline=$((SECONDS + $2))
    until grep -qF "$1" "$work/typescript" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
}
# Runs `command` on a terminal whose keys come from descriptor 3.
start_on_terminal() {
    rm -f "$work/keys" "$work/typescript"
    mkfifo "$work/keys"
    (cd "$work/run" && exec script -qfec "$1" "$work/typescript" <"$work/keys" >/dev/null) &
    pid=$!
    exec 3>"$work/keys"
}
mkdir "$work/run"  # no app.bin

# A console of its own: it waits for a key.
start_on_terminal "'$wine' '$tool'"
wait_for_text "No app firmware, exit" 60 || fail "no \"No app firmware, exit\""
wait_for_text "Press any key to close this window." 10 || fail "no request for a key"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the window closed before a key"
printf x >&3
for ((i = 0; i < 100; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "a key did not close it within 10 s"
status=0
wait "$pid" || status=$?
pid=''
exec 3>&-
((status == 0)) || fail "exit status $status, not 0"

# From an existing console: no wait.
cp "$tool" "$work/run/"
start_on_terminal "'$wine' cmd /c '$(basename "$tool")'"
for ((i = 0; i < 600; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "run from a console, it waited"
wait "$pid" || fail "run from a console, its status was not 0"
pid=''
grep -qF "No app firmware, exit" "$work/typescript" || fail "no \"No app firmware, exit\" from a console"
grep -qF "Press any key" "$work/typescript" && fail "run from a console, it asked for a key"
echo "PASS: its own window waits for a key; an existing console does not"
