#!/usr/bin/env bash
# Fetches a Debian source package of bookworm into the given directory, where a build
# compiles it: RtMidi 5.0.0 for the Windows build, libmd 1.0.4 for the page (none of
# their code is kept in this repository). Adds the bookworm deb-src entry when the
# machine has none, which needs root.
#   scripts/fetch-debian-source.sh <package> <upstream version> <directory>
set -euo pipefail

[[ $# -eq 3 ]] || { echo "usage: $0 <package> <upstream version> <directory>" >&2; exit 2; }
package=$1
version=$2
target=$3

if [[ -d "$target/$package-$version" ]]; then
    exit 0
fi

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)

# apt-get source needs dpkg-source to unpack and patch the package.
if ! command -v dpkg-source >/dev/null; then
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends dpkg-dev
fi

has_bookworm_sources() {
    # One-line form, or a deb822 stanza with deb-src among its types and bookworm among its suites.
    grep -qsE '^[[:space:]]*deb-src[[:space:]].*[[:space:]]bookworm([[:space:]]|$)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
    awk 'BEGIN { RS = ""; found = 1 }
         /(^|\n)[ \t]*Types:[^\n]*deb-src/ && /(^|\n)[ \t]*Suites:[^\n]*bookworm([ \t]|\n|$)/ { found = 0 }
         END { exit found }' /etc/apt/sources.list.d/*.sources 2>/dev/null
}

if ! has_bookworm_sources; then
    echo "Adding the bookworm deb-src entry"
    "${sudo[@]}" tee /etc/apt/sources.list.d/otaflash-src-bookworm.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
"${sudo[@]}" apt-get update -q

mkdir -p "$target"
cd "$target"
# From bookworm by name: on a machine that also lists a newer suite, apt would pick that
# suite's version, which is not the one the build expects. The Debian revision may move
# with point releases; the upstream version may not.
apt-get source -q "$package/bookworm" 2>&1 | grep -v 'unsandboxed as root' || true
if [[ ! -d "$package-$version" ]]; then
    echo "apt-get source $package did not give $package-$version in $target" >&2
    exit 1
fi
