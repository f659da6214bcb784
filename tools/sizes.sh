#!/usr/bin/env bash
# Measures zezez.cgi in each linking choice (ZEZEZ_LINKING), for the host and
# for mipsel: its stripped size, the libraries it loads, the relocations the
# dynamic loader processes, and the instructions that one plain GET on the
# demo device executes (counted by callgrind on the host and by qemu-mipsel,
# one instruction per block, for mipsel), with the host's time per request.
#
#   tools/sizes.sh [CMAKE_OPTION...]     e.g. -DCMAKE_BUILD_TYPE=MinSizeRel
#
# Prints a Markdown table. ZEZEZ_SIZES_DIR (default build-sizes) holds one
# build per arch and choice.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/${ZEZEZ_SIZES_DIR:-build-sizes}
choices=(dynamic static-runtime static-runtime-jansson static)

tools/setup.sh valgrind linux-perf g++-mipsel-linux-gnu qemu-user binutils-mipsel-linux-gnu
mkdir -p "$root"

build() { # arch choice [cmake options]
    local arch=$1 choice=$2 dir=$root/$1-$2
    shift 2
    if [ "$arch" = mipsel ]; then
        ZEZEZ_MIPSEL_DEPS=$root/mipsel-deps tools/mipsel.sh "$dir" -DZEZEZ_TESTS=OFF \
            -DZEZEZ_LINKING="$choice" "$@" >/dev/null
    else
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZEZEZ_TESTS=OFF \
            -DZEZEZ_LINKING="$choice" "$@" >/dev/null
        cmake --build "$dir" -j"$(nproc)" >/dev/null
    fi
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

echo "| Arch | \`ZEZEZ_LINKING\` | Stripped bytes | KiB | Relocations | Instructions per GET | ms per GET | Loads dynamically |"
echo "|---|---|--:|--:|--:|--:|--:|---|"
for arch in x86_64 mipsel; do
    for choice in "${choices[@]}"; do
        build "$arch" "$choice" "$@"
        bin=$root/$arch-$choice/zezez.cgi
        stripped=$root/$arch-$choice/zezez.cgi.stripped
        if [ "$arch" = mipsel ]; then
            mipsel-linux-gnu-strip -o "$stripped" "$bin"
            qemu=(qemu-mipsel -L /usr/mipsel-linux-gnu)
            needed=$(mipsel-linux-gnu-readelf -d "$bin" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
            insns=$(request "${qemu[@]}" -singlestep -d exec,nochain -D /dev/stderr "$bin" 2>&1 \
                >/dev/null | grep -c '^Trace' || true)
            relocs=$(relocations "${qemu[@]}" "$bin")
            ms=-
        else
            strip -o "$stripped" "$bin"
            needed=$(readelf -d "$bin" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
            insns=$(request valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" 2>&1 \
                >/dev/null | awk '/Collected/ {print $NF}')
            relocs=$(relocations "$bin")
            ms=$(request perf stat -x, -e task-clock -r 200 "$bin" 2>&1 >/dev/null |
                awk -F, '/task-clock/ {printf "%.3f", $1}')
        fi
        bytes=$(stat -c %s "$stripped")
        printf '| %s | `%s` | %d | %.1f | %s | %s | %s | %s |\n' "$arch" "$choice" "$bytes" \
            "$(awk "BEGIN {print $bytes / 1024}")" "$relocs" "$insns" "$ms" "$(echo ${needed:-none})"
    done
done
