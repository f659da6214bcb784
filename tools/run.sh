#!/usr/bin/env bash
# Builds the handler and answers one sample request on a fresh copy of the demo
# device, printing the raw response.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target zezez.cgi

state=$(mktemp -d /tmp/zezez-demo-XXXXXX)
trap 'rm -rf "$state"' EXIT
cp demo/device.json "$state/zezez-device.json"
cd demo/www
env -i REQUEST_METHOD=GET REMOTE_ADDR=127.0.0.1 HTTP_HOST=127.0.0.1 SERVER_PROTOCOL=HTTP/1.1 \
    ZEZEZ_TMPDIR="$state" ZEZEZ_DEVICE="$state/zezez-device.json" \
    "$OLDPWD/build/zezez.cgi" | cat -A
