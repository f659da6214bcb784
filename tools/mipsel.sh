#!/usr/bin/env bash
# Cross-builds the handler for the device (32-bit little-endian MIPS) and runs
# the test suites under user-mode emulation (qemu-mipsel).
#
#   tools/mipsel.sh [BUILD_DIR [CMAKE_OPTION...]]    default BUILD_DIR: build-mipsel
#
# The mipsel builds of jansson and GoogleTest are Debian's packages, fetched
# with apt-get download and unpacked into BUILD_DIR/deps. They are not
# installed through multiarch: that holds back the host's own libc updates,
# and a multiarch libc beside the cross compiler's makes fork() children
# crash under emulation. Everything else comes from the cross compiler's own
# sysroot, /usr/mipsel-linux-gnu.
#
# ZEZEZ_MIPSEL_TESTS=REGEX runs only the tests whose names match it;
# ZEZEZ_MIPSEL_DEPS=DIR unpacks the packages there instead (shared by builds).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-mipsel}
[ $# -gt 0 ] && shift
case $build in /*) deps="$build/deps" ;; *) deps="$PWD/$build/deps" ;; esac
deps=${ZEZEZ_MIPSEL_DEPS:-$deps}

tools/setup.sh g++-mipsel-linux-gnu qemu-user

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_wait=(-o DPkg::Lock::Timeout=600)

# Packages unpacked into deps: jansson (headers, shared and static library)
# and GoogleTest (headers, static libraries, CMake package).
packages=(libjansson4:mipsel libjansson-dev:mipsel libgtest-dev:mipsel)

fetch_deps() {
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        echo "adding the mipsel architecture to apt"
        $sudo dpkg --add-architecture mipsel
    fi
    if ! apt-cache show "${packages[@]}" >/dev/null 2>&1; then
        $sudo apt-get "${apt_wait[@]}" update -qq
    fi
    local dl
    dl=$(mktemp -d)
    # apt fetches as its own user when run by root.
    [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$dl"
    (cd "$dl" && apt-get download -qq "${packages[@]}")
    rm -rf "$deps"
    mkdir -p "$deps"
    for deb in "$dl"/*.deb; do dpkg -x "$deb" "$deps"; done
    rm -rf "$dl"
    printf '%s\n' "${packages[@]}" >"$deps/.packages"
}

if ! cmp -s "$deps/.packages" <(printf '%s\n' "${packages[@]}"); then
    fetch_deps
fi

cmake --no-warn-unused-cli -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
    -DZEZEZ_MIPSEL_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"

[ -f "$build/CTestTestfile.cmake" ] || exit 0 # built with -DZEZEZ_TESTS=OFF
filter=()
[ -n "${ZEZEZ_MIPSEL_TESTS:-}" ] && filter=(-R "$ZEZEZ_MIPSEL_TESTS")
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 300 "${filter[@]}"
