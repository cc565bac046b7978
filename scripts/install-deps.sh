#!/usr/bin/env bash
# Installs the Debian packages that building and testing otaflash on Linux need,
# when any of them is missing.
set -euo pipefail

packages=(
    cmake g++ make pkg-config python3
    libgtest-dev libbenchmark-dev
    libssl-dev
    libjack-jackd2-dev librtmidi-dev libasound2-dev
    jackd2
)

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
