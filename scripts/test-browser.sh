#!/usr/bin/env bash
# The browser tests: builds the page (scripts/web.sh) and runs tests/web/*.test.mjs in
# headless Chromium (Debian's chromium, driven by playwright-core) against the simulated
# device of build/, which scripts/test.sh builds first. Installs Chromium and the locked
# npm packages (tests/web/package-lock.json) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh chromium
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
scripts/web.sh

cd tests/web
# One file at a time: both start a private JACK server, and those must not overlap.
exec node --test --test-concurrency=1 --test-timeout=600000 standins.test.mjs page.test.mjs
