#!/usr/bin/env bash
# Measures zezez.cgi for each target, C library and linking choice
# (ZEZEZ_LINKING): its stripped size, the libraries it loads, the relocations
# the dynamic loader processes, and the instructions that one plain GET on the
# demo device executes (counted by callgrind on the host and by qemu, one
# instruction per block, for the router CPUs), with the host's time per request.
#
#   tools/sizes.sh [CMAKE_OPTION...]     e.g. -DCMAKE_BUILD_TYPE=Release
#
# Builds with tools/target.sh (mipsel for size, the others for speed, unless
# an option says otherwise). Prints a Markdown table. ZEZEZ_SIZES_DIR (default
# build-sizes) holds one build per row.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/${ZEZEZ_SIZES_DIR:-build-sizes}

# target, C library, linking
rows=(
    "host glibc dynamic" "host glibc static-jansson" "host glibc static" "host musl static"
    "mipsel glibc dynamic" "mipsel glibc static-jansson" "mipsel glibc static"
    "mipsel musl static" "mips glibc static" "armhf glibc static" "arm64 glibc static"
)

tools/setup.sh valgrind linux-perf qemu-user
mkdir -p "$root"

# The handler's own word for the CPU, the triplet of its binutils, qemu's name.
describe() {
    case $1 in
    host) triplet="" qemu=() ;;
    mipsel) triplet=mipsel-linux-gnu qemu=(qemu-mipsel) ;;
    mips) triplet=mips-linux-gnu qemu=(qemu-mips) ;;
    armhf) triplet=arm-linux-gnueabihf qemu=(qemu-arm) ;;
    arm64) triplet=aarch64-linux-gnu qemu=(qemu-aarch64) ;;
    esac
    [ -n "$triplet" ] && qemu+=(-L "/usr/$triplet")
    tool_prefix=${triplet:+$triplet-}
}

# One plain GET on a fresh copy of the demo device, run by "$@" (the handler
# comes last).
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
request() {
    rm -f "$state"/*
    cp demo/device.json "$state/zezez-device.json"
    (cd demo/www && env -i REQUEST_METHOD=GET REMOTE_ADDR=192.168.0.100 HTTP_HOST=192.168.0.1 \
        SERVER_PROTOCOL=HTTP/1.1 ZEZEZ_TMPDIR="$state" ZEZEZ_DEVICE="$state/zezez-device.json" "$@")
}

# The relocations the dynamic loader processes. "$@": the handler, or the
# emulator's words and the handler (the loader's variable then reaches only
# the emulated process).
relocations() {
    local run=(LD_DEBUG=statistics "$1")
    [ $# -gt 1 ] && run=("$1" -E LD_DEBUG=statistics "${@:2}")
    request "${run[@]}" 2>&1 >/dev/null |
        awk '/number of relocations:/ {n += $NF} END {print n + 0}'
}

echo "| Target | C library | \`ZEZEZ_LINKING\` | Stripped bytes | KiB | Relocations | Instructions per GET | ms per GET | Loads dynamically |"
echo "|---|---|---|--:|--:|--:|--:|--:|---|"
for row in "${rows[@]}"; do
    read -r target libc linking <<<"$row"
    dir=$root/$target-$libc-$linking
    # Builds of one target and C library share their libraries.
    ZEZEZ_LIBC=$libc ZEZEZ_TARGET_DEPS=$root/deps-$target-$libc \
        tools/target.sh "$target" "$dir" -DZEZEZ_TESTS=OFF -DZEZEZ_LINKING="$linking" "$@" \
        >/dev/null
    describe "$target"
    bin=$dir/zezez.cgi
    "${tool_prefix}strip" -o "$bin.stripped" "$bin"
    needed=$("${tool_prefix}readelf" -d "$bin" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
    interp=$("${tool_prefix}readelf" -l "$bin" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
    if [ "$target" = host ]; then
        insns=$(request valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" 2>&1 \
            >/dev/null | awk '/Collected/ {print $NF}')
        ms=$(request perf stat -x, -e task-clock -r 200 "$bin" 2>&1 >/dev/null |
            awk -F, '/task-clock/ {printf "%.3f", $1}')
        relocs=$([ -n "$interp" ] && relocations "$bin" || echo 0)
    else
        insns=$(request "${qemu[@]}" -singlestep -d exec,nochain -D /dev/stderr "$bin" 2>&1 \
            >/dev/null | grep -c '^Trace' || true)
        ms=-
        relocs=$([ -n "$interp" ] && relocations "${qemu[@]}" "$bin" || echo 0)
    fi
    bytes=$(stat -c %s "$bin.stripped")
    cpu=$target
    [ "$target" = host ] && cpu=$(uname -m)
    printf '| %s | %s | `%s` | %d | %.1f | %s | %s | %s | %s |\n' "$cpu" "$libc" "$linking" \
        "$bytes" "$(awk "BEGIN {print $bytes / 1024}")" "$relocs" "$insns" "$ms" \
        "$(echo ${needed:-none})"
done
