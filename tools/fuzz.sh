#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on), replays each committed corpus, then fuzzes
# each target for SECONDS (default 60) and prints its executions per second.
#
#   tools/fuzz.sh [SECONDS [TARGET...]]     targets: see tests/fuzz/CMakeLists.txt
#
# New inputs go to build-fuzz/corpus/TARGET (kept between runs); an input that
# breaks a target is saved as build-fuzz/findings/TARGET-crash-... and the
# command fails. A fixed finding's input belongs in tests/fuzz/corpus/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh clang-14 libclang-rt-14-dev

seconds=${1:-60}
[ $# -gt 0 ] && shift
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEZEZ_FUZZ=ON -DZEZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in tests/fuzz/corpus/*/; do targets+=("$(basename "$t")"); done
fi

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
    bin="$build/tests/fuzz/fuzz_$t"
    corpus="tests/fuzz/corpus/$t"
    work="$build/corpus/$t"
    mkdir -p "$work"
    flags=(-artifact_prefix="$build/findings/$t-" -print_final_stats=1)
    [ -f "tests/fuzz/$t.dict" ] && flags+=(-dict="tests/fuzz/$t.dict")
    log="$build/findings/$t.log"
    if ! "$bin" -runs=0 "${flags[@]}" "$corpus" >"$log" 2>&1; then
        echo "fuzz $t: the committed corpus breaks it (see $log)"
        status=1
        continue
    fi
    if "$bin" -max_total_time="$seconds" "${flags[@]}" "$work" "$corpus" >"$log" 2>&1; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        printf 'fuzz %-12s %9s runs in %ss, %6s exec/s\n' "$t" "$execs" "$seconds" "$rate"
    else
        echo "fuzz $t: FOUND a failing input (see $log):"
        ls "$build/findings/$t"-* 2>/dev/null | grep -v '\.log$' || true
        status=1
    fi
done
exit $status
