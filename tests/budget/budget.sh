#!/usr/bin/env bash
# The instruction budget of one kind of request (tools/bench/requests.sh: poll,
# login, wrong): the request runs once under callgrind on the benchmark's
# store and device, and the test fails when it executes more than 5% more
# instructions than the figure recorded for its kind in instructions.
#
#   tests/budget/budget.sh HANDLER SOURCE_DIR KIND
#
# Exits 77 (skipped) without valgrind.
set -euo pipefail
cgi=$1
src=$2
kind=$3
if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed (tools/setup.sh installs it)"
    exit 77
fi
source "$src/tools/bench/requests.sh"
request_of "$kind"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
sed "s/@UPTIME@/$(cut -d. -f1 /proc/uptime)/" "$src/tools/bench/store.json" \
    >"$work/tmp/check_session.json"

count=$(cd "$src/tools/bench/www" && env -i "${vars[@]}" ZEZEZ_TMPDIR="$work/tmp" \
    ZEZEZ_DEVICE="$src/tools/bench/device.json" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$cgi" <"$body" 2>&1 >"$work/out" |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
if ! grep -qF -- "$(marker_of "$kind")" "$work/out"; then
    echo "the $kind request was not answered as expected:"
    head -c 1000 "$work/out"
    exit 1
fi
figures=$src/tests/budget/instructions
recorded=$(awk -v k="$kind" '$1 == k { print $2 }' "$figures")
[ -n "$recorded" ] || { echo "no figure for $kind in $figures"; exit 1; }
limit=$((recorded + recorded / 20))
echo "$kind: $count instructions (recorded $recorded, limit $limit)"
if [ "$count" -gt "$limit" ]; then
    echo "more than 5% over the recorded figure: find what made the request slower"
    exit 1
fi
if [ "$count" -lt $((recorded - recorded / 20)) ]; then
    echo "note: more than 5% under the recorded figure; record the new one in $figures"
fi
