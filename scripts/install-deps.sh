#!/usr/bin/env bash
# Installs Debian packages when any of them is missing: those named on the command line,
# or, with none named, those that building and testing otaflash on Linux need.
#   scripts/install-deps.sh [package...]
set -euo pipefail

packages=("$@")
if [[ ${#packages[@]} -eq 0 ]]; then
    packages=(
        cmake g++ make pkg-config python3
        libgtest-dev libbenchmark-dev
        libssl-dev
        libjack-jackd2-dev librtmidi-dev libasound2-dev
        jackd2
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
