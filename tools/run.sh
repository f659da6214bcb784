#!/usr/bin/env bash
# Runs the product on the demo device: builds the handler, lays out a private
# copy of the web root and of the device, and serves them with lighttpd on
# 127.0.0.1 in the foreground. Ctrl-C stops it and removes the copy.
#
#   ZEZEZ_PORT      port to listen on (default 8080)
#   ZEZEZ_DEMO_DIR  lay the copy out in this directory (created when missing,
#                   left in place at the end) instead of a temporary one
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo device's administrator account, as in demo/device.json.
login=admin
password=kvelda-demo

tools/setup.sh lighttpd lighttpd-modules-lua
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target zezez.cgi >/dev/null

port=${ZEZEZ_PORT:-8080}
if [ -n "${ZEZEZ_DEMO_DIR:-}" ]; then
    run=$ZEZEZ_DEMO_DIR
    keep=1
else
    run=$(mktemp -d /tmp/zezez-demo-XXXXXX)
    keep=0
fi

server=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    [ "$keep" = 1 ] || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh device and web root at every start; the repo's files are only read.
rm -rf "$run/www" "$run/tmp" "$run/device" "$run/upload"
mkdir -p "$run/www" "$run/tmp" "$run/device" "$run/upload"
chmod 700 "$run" "$run/tmp" "$run/device" "$run/upload"
cp -R demo/www/. "$run/www/"
cp build/zezez.cgi "$run/www/zezez.cgi"
cp demo/device.json "$run/device/device.json"
cp demo/csrf-header.lua demo/backup.lua "$run/"
# What every configuration backup holds: demo/backup.lua lays a copy out in the
# tmp directory whenever one is asked for (the handler deletes it once sent).
cp demo/config.xml "$run/device/config.xml"

ZEZEZ_RUNDIR=$run ZEZEZ_PORT=$port lighttpd -D -f demo/lighttpd.conf &
server=$!

# Ready once it serves a file: lighttpd binds its socket before it has read
# everything it needs, and may still give up after that.
answers() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
        printf 'HEAD /res/zezez.css HTTP/1.0\r\n\r\n' >&3
        read -r -t 2 status <&3 && [[ $status == HTTP/1.?" 200"* ]]
    ) 2>/dev/null
}
ready=0
for _ in $(seq 100); do
    kill -0 "$server" 2>/dev/null || wait "$server"
    if answers && kill -0 "$server" 2>/dev/null; then ready=1; break; fi
    sleep 0.1
done
if [ "$ready" = 0 ]; then
    echo "lighttpd does not answer on 127.0.0.1:$port" >&2
    exit 1
fi

cat <<EOF
zezez on the demo device: http://127.0.0.1:$port/
  login: $login   password: $password
  device state: $run/device/device.json
Ctrl-C stops it.
EOF
wait "$server"
