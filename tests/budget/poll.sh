#!/usr/bin/env bash
# The instruction budget of the status poll: one poll of the Overview (an
# administrator's rq=2 with two resident requests, on the benchmark's store
# and device) runs under callgrind and fails when it executes more than 10%
# more instructions than the figure recorded in poll-instructions.
#
#   tests/budget/poll.sh HANDLER SOURCE_DIR
#
# Exits 77 (skipped) without valgrind.
set -euo pipefail
cgi=$1
src=$2
if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed (tools/setup.sh installs it)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
sed "s/@UPTIME@/$(cut -d. -f1 /proc/uptime)/" "$src/tools/bench/store.json" \
    >"$work/tmp/check_session.json"
body="$src/tools/bench/poll.body"

count=$(cd "$src/tools/bench/www" && env -i REQUEST_METHOD=POST \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$body")" \
    HTTP_COOKIE=session_num=ADMINBENCH00001 X_CSRF_TOKEN=qolvi REMOTE_ADDR=192.168.0.100 \
    HTTP_HOST=192.168.0.1 SERVER_PROTOCOL=HTTP/1.1 ZEZEZ_TMPDIR="$work/tmp" \
    ZEZEZ_DEVICE="$src/tools/bench/device.json" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$cgi" <"$body" 2>&1 >"$work/out" |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
if ! grep -q '"config_id": 35' "$work/out"; then
    echo "the poll was not answered:"
    head -c 1000 "$work/out"
    exit 1
fi
recorded=$(tr -dc 0-9 <"$src/tests/budget/poll-instructions")
limit=$((recorded + recorded / 10))
echo "status poll: $count instructions (recorded $recorded, limit $limit)"
if [ "$count" -gt "$limit" ]; then
    echo "more than 10% over the recorded figure: find what made the poll slower"
    exit 1
fi
if [ "$count" -lt $((recorded - recorded / 10)) ]; then
    echo "note: more than 10% under the recorded figure; record the new one in tests/budget/poll-instructions"
fi
