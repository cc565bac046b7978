#!/bin/sh
# The Wine prefix of a test run.
#   wine-prefix.sh start <wine64> <wineserver> <prefix> [COMn=<path>...]: a fresh prefix,
#     each COMn mapped to the Unix path (a symbolic link that a test points at a
#     pseudo-terminal later), and a wineserver that stays up between the tests (each
#     test then starts in about 0.1 s).
#   wine-prefix.sh stop <wine64> <wineserver> <prefix>: ends that wineserver.
# WINEDEBUG and the rest come from the test's environment.
set -eu
action=$1 wine=$2 wineserver=$3 prefix=$4
shift 4
export WINEPREFIX="$prefix" WINELOADER="$wine"

case $action in
start)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
    # Wine's background processes must not hold CTest's output pipe open: their
    # output goes to a log, shown when something fails.
    log="$prefix.log"
    trap 'status=$?; [ $status -eq 0 ] || cat "$log" >&2; exit $status' EXIT
    "$wine" wineboot -i </dev/null >"$log" 2>&1
    for mapping in "$@"; do
        "$wine" reg add 'HKLM\Software\Wine\Ports' /v "${mapping%%=*}" /t REG_SZ \
            /d "${mapping#*=}" /f </dev/null >>"$log" 2>&1
    done
    # Wine reads the port mappings when its server starts.
    "$wineserver" -k
    "$wineserver" -w
    "$wineserver" -p </dev/null >>"$log" 2>&1
    # Something that runs, so that a broken prefix shows here and not in every test.
    "$wine" cmd /c exit 0 </dev/null >>"$log" 2>&1
    ;;
stop)
    "$wineserver" -k 2>/dev/null || true
    ;;
*)
    echo "usage: $0 start|stop <wine64> <wineserver> <prefix> [COMn=<path>...]" >&2
    exit 2
    ;;
esac
