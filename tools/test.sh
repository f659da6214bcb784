#!/usr/bin/env bash
# Checks that every include points down a floor (tools/check-layers.sh), then
# builds the handler and runs every test: once as released, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the released handler on
# the demo device behind each configured web server (tests/servers/smoke.sh),
# the browser tests on it behind lighttpd, a short fuzzing of every fuzz target
# (ZEZEZ_FUZZ_SECONDS each, default 5; 0 skips it), and last the whole suite
# against the handler built for each target (tools/target.sh): musl on the
# host, then under emulation mipsel (the device: musl, static), mips, armhf and
# arm64. ZEZEZ_TARGETS (default "host mipsel mips armhf arm64") picks the
# targets. Prints each stage's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/check-layers.sh
tools/setup.sh lighttpd nginx fcgiwrap busybox apache2 h2o curl chromium
command -v npm >/dev/null || tools/setup.sh nodejs npm

jobs=$(nproc)
times=()
# Runs one stage and notes its time.
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    times+=("$(printf '%-24s %4d s' "$name" $((SECONDS - start)))")
}

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
}

release() { run_suite build -DCMAKE_BUILD_TYPE=Release; }
sanitized() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZEZEZ_SANITIZE=ON
}
# Playwright (pinned in tests/browser/package-lock.json) drives Debian's
# chromium; tools/run.sh, started by the tests, serves the demo device.
browser() {
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
    ZEZEZ_BUILD_DIR="$PWD/build" node --test tests/browser/demo.test.mjs
}

stage release release
stage sanitizers sanitized
# The demo device behind every web server that demo/ configures, with real HTTP.
stage servers tests/servers/smoke.sh
stage browser browser
fuzz_seconds=${ZEZEZ_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" -gt 0 ]; then stage fuzz tools/fuzz.sh "$fuzz_seconds"; fi
# The emulated suites are the long ones: they yield to anything interactive.
for target in ${ZEZEZ_TARGETS:-host mipsel mips armhf arm64}; do
    stage "target $target" nice tools/target.sh "$target"
done
printf '%s\n' "${times[@]}"
# The device build's size against its flash budget, so that a change that
# eats most of the headroom shows in every run, not only when it fails.
device=build-mipsel
if [ -f "$device/zezez.cgi" ]; then
    budget=$(sed -n 's/^ZEZEZ_SIZE_BUDGET:STRING=//p' "$device/CMakeCache.txt")
    stripped=$(mktemp)
    mipsel-linux-gnu-strip -o "$stripped" "$device/zezez.cgi"
    bytes=$(stat -c %s "$stripped")
    rm -f "$stripped"
    printf 'device build (mipsel) %d bytes stripped, budget %d, headroom %d\n' \
        "$bytes" "$budget" $((budget - bytes))
fi
echo "all tests passed"
