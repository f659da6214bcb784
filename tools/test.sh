#!/usr/bin/env bash
# Checks that every include points down a floor (tools/check-layers.sh), then
# builds the handler and runs every test: once as released, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the released handler on
# the demo device behind each configured web server (tests/servers/smoke.sh),
# the browser tests on it behind lighttpd, a short fuzzing of every
# fuzz target (ZEZEZ_FUZZ_SECONDS each, default 5; 0 skips it), and last
# cross-built for the device (mipsel) under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/check-layers.sh
tools/setup.sh lighttpd lighttpd-modules-lua nginx fcgiwrap busybox apache2 curl chromium
command -v npm >/dev/null || tools/setup.sh nodejs npm

jobs=$(nproc)
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZEZEZ_SANITIZE=ON
# The demo device behind every web server that demo/ configures, with real HTTP.
tests/servers/smoke.sh
# Playwright (pinned in tests/browser/package-lock.json) drives Debian's
# chromium; tools/run.sh, started by the tests, serves the demo device.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
ZEZEZ_BUILD_DIR="$PWD/build" node --test tests/browser/demo.test.mjs
fuzz_seconds=${ZEZEZ_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" -gt 0 ]; then tools/fuzz.sh "$fuzz_seconds"; fi
tools/mipsel.sh build-mipsel
echo "all tests passed"
