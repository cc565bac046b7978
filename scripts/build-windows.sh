#!/usr/bin/env bash
# Cross-builds the Windows tool into build-win/ with mingw-w64 and runs its tests under
# Wine. Installs what is missing first and fetches RtMidi's Debian sources into the
# build tree. The end-to-end run under Wine uses the Linux build's simulated device
# (build/otaflash-fakedev): build the Linux tree first (scripts/test.sh does).
#   scripts/build-windows.sh [--build-only]   (--build-only: no tests; scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=true
[[ ${1:-} == --build-only ]] && run_tests=false

scripts/install-deps.sh g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 dpkg-dev googletest

scripts/fetch-debian-source.sh rtmidi 5.0.0 build-win/rtmidi-src
cmake --preset mingw
cmake --build --preset mingw -j "$(nproc)"

# Only system DLLs: the .exe must run on a bare Windows machine.
for exe in build-win/otaflash.exe build-win/otaflash-testbed.exe; do
    unexpected=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
        grep -viE '^(kernel32|advapi32|bcrypt|msvcrt|setupapi|shell32|winmm|user32)\.dll$' || true)
    if [[ -n $unexpected ]]; then
        echo "$exe imports DLLs that a bare Windows lacks: $unexpected" >&2
        exit 1
    fi
done

if $run_tests; then
    ctest --preset mingw
fi
