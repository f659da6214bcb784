#!/usr/bin/env bash
# Streams a firmware upload (64 MiB by default) through the handler to the
# daemon stand-in, as an administrator, and reports the handler's peak memory
# and throughput next to a small request and to `cat` piping the same bytes.
#
#   tools/bench-upload.sh [size in MiB]
#
# Needs /usr/bin/time (Debian package "time"). Builds a release handler in
# build-bench/ without the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-64}
build=build-bench
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zezez.cgi >/dev/null
cgi=$PWD/$build/zezez.cgi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sid=ADMINBENCH00001

# An administrator's session and the account that it logs in with.
write_state() { # $1: firmware_image member, or empty for none
    local image=${1:+, \"firmware_image\": \"$1\"}
    printf '{"accounts": [{"login": "admin", "password": "bench"}]%s}\n' "$image" \
        >"$work/device.json"
    printf '{"time_create_sec": "%s", "auth_session": {"%s": {"login": "admin",
 "password": "bench", "ip_address": "192.168.0.100", "privilege": 10}}, "ip_session": {}}\n' \
        "$(cut -d. -f1 /proc/uptime)" "$sid" >"$work/check_session.json"
}

head -c $((mib << 20)) /dev/urandom >"$work/source.img"
{
    printf -- '--XyZ\r\nContent-Disposition: form-data; name="firmware"; filename="fw.img"\r\n'
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    cat "$work/source.img"
    printf -- '\r\n--XyZ--\r\n'
} >"$work/body"
length=$(stat -c %s "$work/body")

# Wall-clock seconds of the pipeline in "$@", its last command's peak RSS in
# KiB taken from /usr/bin/time; prints "peak-KiB seconds".
timed() {
    local start=$EPOCHREALTIME
    "$@"
    awk -v a="$start" -v b="$EPOCHREALTIME" '{ printf "%s %.3f\n", $1, b - a }' "$work/time"
}

# Runs the handler with the CGI environment of $1 (GET or POST), the body on
# a pipe as a web server gives it.
run_cgi() {
    local method=$1 input=$2
    cat "$input" | /usr/bin/time -f '%M' -o "$work/time" \
        env -i REQUEST_METHOD="$method" REMOTE_ADDR=192.168.0.100 HTTP_HOST=192.168.0.1 \
        SERVER_PROTOCOL=HTTP/1.1 HTTP_COOKIE="session_num=$sid" \
        CONTENT_TYPE='multipart/form-data; boundary=XyZ' CONTENT_LENGTH="$length" \
        ZEZEZ_TMPDIR="$work" ZEZEZ_DEVICE="$work/device.json" "$cgi" >"$work/out"
}
pipe_cat() { cat "$1" | /usr/bin/time -f '%M' -o "$work/time" cat >/dev/null; }

mibps() { awk -v m="$mib" -v s="$1" 'BEGIN { printf "%.0f MiB/s", (s > 0 ? m / s : 0) }'; }

write_state ""
read -r small_kib _ < <(timed run_cgi GET /dev/null)

write_state "$work/image.bin"
read -r up_kib up_s < <(timed run_cgi POST "$work/body")
cmp -s "$work/source.img" "$work/image.bin" || { echo "the image differs from the upload" >&2; exit 1; }
grep -q '<html><body>' "$work/out" || { echo "the upload was not answered" >&2; exit 1; }

write_state ""
read -r bare_kib bare_s < <(timed run_cgi POST "$work/body")
read -r cat_kib cat_s < <(timed pipe_cat "$work/body")

printf '%-44s %9s %10s %12s\n' "run ($mib MiB firmware)" "peak RSS" "seconds" "throughput"
printf '%-44s %6s KiB %10s %12s\n' "small request (GET)" "$small_kib" "-" "-" \
    "upload, stand-in writes the image" "$up_kib" "$up_s" "$(mibps "$up_s")" \
    "upload, stand-in keeps no image" "$bare_kib" "$bare_s" "$(mibps "$bare_s")" \
    "cat piping the same bytes" "$cat_kib" "$cat_s" "$(mibps "$cat_s")"
