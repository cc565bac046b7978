#!/usr/bin/env bash
# The page: the core compiled with Emscripten, with the static files of web/site.
#   scripts/web.sh [build [--dir DIR] [CMAKE-OPTION...]]
#                                             builds it into build-web/site/ (DIR/site/),
#                                             installing what is missing: the page,
#                                             otaflash.html (the page in one file) and
#                                             the makers' zip DIR/otaflash-<version>-web.zip;
#                                             e.g. -DOTAFLASH_SUPPORT_IMAGE=FILE, or
#                                             -DOTAFLASH_WEB_FIRMWARE=FILE for a single
#                                             file that offers that firmware too,
#                                             DIR/site/otaflash-<project>-<version>.html
#   scripts/web.sh serve [PORT]               serves build-web/site/ on 127.0.0.1 (port 8000
#                                             by default)
#   scripts/web.sh demo [PORT]                serves a demo page (build-web/demo/, not the
#                                             shipped one) whose serial port and MIDI reach
#                                             the simulated device, on a private JACK
#                                             server, until Ctrl-C (tests/web/demo.mjs)
set -euo pipefail
cd "$(dirname "$0")/.."

build() {
    local dir=build-web
    if [[ ${1:-} == --dir ]]; then
        dir=$2
        shift 2
    fi
    scripts/install-deps.sh cmake make python3 emscripten dpkg-dev
    # Debian's emcc finds its JavaScript parser (acorn) among Debian's node modules, which
    # a node from elsewhere does not search.
    export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
    # One copy of libmd's sources serves every build directory.
    scripts/fetch-debian-source.sh libmd 1.0.4 build-web/libmd-src
    cmake --preset web -B "$dir" -DOTAFLASH_LIBMD_SOURCE_DIR="$PWD/build-web/libmd-src/libmd-1.0.4" \
        "$@" >/dev/null
    cmake --build "$dir" -j2
    echo "The page is in $dir/site/ (scripts/web.sh serve), in one file:"
    ls "$dir"/site/otaflash*.html
    echo "The makers' zip: $(ls "$dir"/otaflash-*-web.zip)"
}

serve() {
    local port=${1:-8000}
    [[ -f build-web/site/index.html ]] || build
    echo "Serving the page on http://127.0.0.1:$port/ (Ctrl-C stops)"
    exec python3 -m http.server "$port" --bind 127.0.0.1 --directory build-web/site
}

# The page, the simulated device (build/) and the stand-ins' bridge; tests/web/demo.mjs
# stops everything it started on exit and on Ctrl-C.
demo() {
    build
    scripts/install-deps.sh
    cmake --preset ci >/dev/null
    cmake --build --preset ci -j2 --target otaflash-fakedev otaflash-serial-relay otaflash-web-midi
    (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
    exec node tests/web/demo.mjs build-web/site build-web/demo "${1:-8000}"
}

case ${1:-build} in
    build) shift $(($# > 0)); build "$@" ;;
    serve) shift; serve "$@" ;;
    demo) shift; demo "$@" ;;
    *) echo "usage: $0 [build [--dir DIR] [CMAKE-OPTION...] | serve [PORT] | demo [PORT]]" >&2; exit 2 ;;
esac
