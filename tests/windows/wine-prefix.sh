#!/bin/sh
# The Wine prefix of a test run.
#   wine-prefix.sh start <wine64> <wineserver> <prefix>: a fresh prefix and a wineserver
#     that stays up between the tests (each test then starts in about 0.1 s).
#   wine-prefix.sh stop  <wine64> <wineserver> <prefix>: ends that wineserver.
# WINEPREFIX, WINEDEBUG and the rest come from the test's environment.
set -eu
action=$1 wine=$2 wineserver=$3 prefix=$4
export WINEPREFIX="$prefix" WINELOADER="$wine"

case $action in
start)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$wine" wineboot -i
    "$wineserver" -w
    "$wineserver" -p
    # Something that runs, so that a broken prefix shows here and not in every test.
    "$wine" cmd /c exit 0
    ;;
stop)
    "$wineserver" -k 2>/dev/null || true
    ;;
*)
    echo "usage: $0 start|stop <wine64> <wineserver> <prefix>" >&2
    exit 2
    ;;
esac
