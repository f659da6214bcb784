#!/usr/bin/env bash
# Builds the handler and runs every test: once as released, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then fuzzes every fuzz
# target briefly (ZEZEZ_FUZZ_SECONDS each, default 5; 0 skips the stage).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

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
fuzz_seconds=${ZEZEZ_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" -gt 0 ]; then tools/fuzz.sh "$fuzz_seconds"; fi
echo "all tests passed"
