#!/usr/bin/env bash
# The browser tests: builds the page, its single files and the makers' zip (scripts/web.sh)
# and runs tests/web/*.test.mjs in headless Chromium (Debian's chromium, driven by
# playwright-core) against the simulated device of build/, which scripts/test.sh builds
# first: first with the stand-ins for Web Serial, then (as root) on Chromium's own Web
# Serial, in the rig of tests/web/rig/. Installs Chromium, what the rig needs and the
# locked npm packages (tests/web/package-lock.json) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh chromium fonts-noto-cjk strace iproute2 util-linux python3
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
scripts/web.sh
# Run mode cu needs a page that carries a support image, which the shipped page, built
# without the maker's, does not: a second build, with a sample application image of the
# real one's length. The same build makes a single file that carries a sample firmware.
mkdir -p build-web-cu
scripts/make-sample-image.py 313728 build-web-cu/support-image.bin
scripts/make-sample-image.py 100000 build-web-cu/offered-app.bin
scripts/web.sh build --dir build-web-cu -DOTAFLASH_SUPPORT_IMAGE="$PWD/build-web-cu/support-image.bin" \
    -DOTAFLASH_WEB_FIRMWARE="$PWD/build-web-cu/offered-app.bin"

cd tests/web
# One file at a time: each starts a private JACK server, and those must not overlap.
status=0
node --test --test-concurrency=1 --test-timeout=600000 standins.test.mjs page.test.mjs \
    page_runs.test.mjs page_units.test.mjs page_ux.test.mjs publish.test.mjs words.test.mjs || status=$?
# Without root the rig says so, loudly, and its tests skip.
rig/enter.sh node --test --test-timeout=600000 real_serial.test.mjs || status=$?
exit "$status"
