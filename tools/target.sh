#!/usr/bin/env bash
# Builds the handler for one target and runs the whole test suite against it:
# natively for the host, under qemu-user for a router CPU.
#
#   tools/target.sh ARCH [BUILD_DIR [CMAKE_OPTION...]]     default BUILD_DIR: build-ARCH
#
#   ARCH    CPU                   zezez.cgi       jansson and GoogleTest of the tests
#   host    the host's            musl, static    the host's packages
#   mipsel  32-bit MIPS, LE       musl, static    Debian's mipsel packages
#   mips    32-bit MIPS, BE       glibc, static   built from source (Debian 12 has no mips)
#   armhf   32-bit ARM, hard FP   glibc, static   Debian's armhf packages
#   arm64   64-bit ARM            glibc, static   Debian's arm64 packages
#
# zezez.cgi never links a C++ runtime; the test programs link the toolchain's
# glibc and libstdc++ (there is no C++ compiler for musl in Debian). Against
# musl, Debian's musl-dev of the target points the ordinary compiler at musl's
# headers and start files (its musl-gcc.specs), and jansson is built from
# Debian's source package against it.
#
# Target packages are fetched with apt-get download and unpacked into the
# deps folder, not installed through multiarch: that holds back the host's own
# libc updates, and a multiarch libc beside the cross compiler's makes fork()
# children crash under emulation. The C and C++ runtime of the tests come from
# the cross compiler's own sysroot, /usr/TRIPLET.
#
# ZEZEZ_LIBC=musl|glibc builds zezez.cgi against the other C library (musl
# needs Debian's musl-dev for the CPU: not for mips). ZEZEZ_TARGET_TESTS=REGEX
# runs only the matching tests. ZEZEZ_TARGET_DEPS=DIR prepares the libraries
# there instead of BUILD_DIR/deps (shared by builds of one ARCH and C library).
# ZEZEZ_SOURCES_DIR (default build-sources) keeps the fetched jansson source.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: tools/target.sh ARCH [BUILD_DIR [CMAKE_OPTION...]]}
shift
build=${1:-build-$arch}
[ $# -gt 0 ] && shift

# Debian's architecture, the compiler's triplet, the C library of zezez.cgi.
case $arch in
host) deb_arch=$(dpkg --print-architecture) triplet=$(gcc -dumpmachine) libc=musl ;;
mipsel) deb_arch=mipsel triplet=mipsel-linux-gnu libc=musl ;;
mips) deb_arch="" triplet=mips-linux-gnu libc=glibc ;;
armhf) deb_arch=armhf triplet=arm-linux-gnueabihf libc=glibc ;;
arm64) deb_arch=arm64 triplet=aarch64-linux-gnu libc=glibc ;;
*)
    echo "tools/target.sh: unknown ARCH '$arch' (host, mipsel, mips, armhf, arm64)" >&2
    exit 2
    ;;
esac
libc=${ZEZEZ_LIBC:-$libc}
musl_triplet=${triplet/-gnu/-musl}

abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
deps=$(abs "${ZEZEZ_TARGET_DEPS:-$build/deps}")
sources=$(abs "${ZEZEZ_SOURCES_DIR:-build-sources}")

host_packages=(googletest)
[ "$arch" = host ] || host_packages+=("g++-$triplet" qemu-user)
[ "$arch" = host ] && [ "$libc" = musl ] && host_packages+=(musl-dev)
tools/setup.sh "${host_packages[@]}"

# What goes into deps; a deps folder made for another list is made anew.
packages=()
if [ "$arch" != host ] && [ -n "$deb_arch" ]; then
    packages=("libjansson4:$deb_arch" "libjansson-dev:$deb_arch" "libgtest-dev:$deb_arch")
fi
[ "$arch" != host ] && [ "$libc" = musl ] && packages+=("musl-dev:$deb_arch")
# The pinned source of jansson: Debian 12's package, checked by its .dsc.
jansson_version=2.14-2
jansson_dsc_sha256=6296ddd9c0a022bd1b70074aefb171cfcdf5694a04ffd32b35fd66097621af87
recipe="$arch $libc ${packages[*]} jansson=$jansson_version"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_wait=(-o DPkg::Lock::Timeout=600)

# apt fetches as its own user when run by root.
apt_dir() {
    mkdir -p "$1"
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$1"; fi
}

fetch_packages() {
    [ ${#packages[@]} -gt 0 ] || return 0
    if ! dpkg --print-foreign-architectures | grep -qx "$deb_arch"; then
        echo "adding the $deb_arch architecture to apt"
        $sudo dpkg --add-architecture "$deb_arch"
    fi
    if ! apt-cache show "${packages[@]}" >/dev/null 2>&1; then
        $sudo apt-get "${apt_wait[@]}" update -qq
    fi
    local dl
    dl=$(mktemp -d)
    apt_dir "$dl"
    (cd "$dl" && apt-get download -qq "${packages[@]}")
    for deb in "$dl"/*.deb; do dpkg -x "$deb" "$deps"; done
    rm -rf "$dl"
}

# Unpacks the pinned jansson source into $sources/jansson. apt reads the
# machine's own Debian sources as deb-src entries, with lists of its own under
# $sources/apt: the machine's apt configuration stays as it is.
jansson_src=$sources/jansson-$jansson_version
fetch_jansson_source() {
    [ -f "$jansson_src/.unpacked" ] && return 0
    local apt=$sources/apt
    rm -rf "$apt" "$jansson_src"
    mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources/$(basename "$f")"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt/sources/sources.list.list"
    fi
    local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    apt-get "${opts[@]}" update -qq
    local dl=$apt/download
    apt_dir "$dl"
    (cd "$dl" && apt-get "${opts[@]}" source -qq --download-only "jansson=$jansson_version")
    echo "$jansson_dsc_sha256  $dl/jansson_$jansson_version.dsc" | sha256sum -c --quiet
    # dpkg-source checks the tarballs against the .dsc and applies Debian's patches.
    dpkg-source -x "$dl/jansson_$jansson_version.dsc" "$jansson_src" >/dev/null
    touch "$jansson_src/.unpacked"
}

# Builds the static jansson with compiler $1 and flags $2 and installs it
# under prefix $3 (into DESTDIR $4 when not empty); more CMake options follow.
build_jansson() {
    local cc=$1 cflags=$2 prefix=$3 destdir=$4 dir
    shift 4
    dir=$(mktemp -d)
    local cross=()
    [ "$arch" = host ] || cross=(-DCMAKE_SYSTEM_NAME=Linux)
    # No build type: the flags are all given here.
    cmake -S "$jansson_src" -B "$dir" "${cross[@]}" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="$cflags" -DCMAKE_BUILD_TYPE= -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null
    DESTDIR=$destdir cmake --install "$dir" >/dev/null
    rm -rf "$dir"
}

# GoogleTest from Debian's source copy (/usr/src/googletest).
build_gtest() {
    local dir
    dir=$(mktemp -d)
    cmake -S /usr/src/googletest -B "$dir" -DCMAKE_SYSTEM_NAME=Linux \
        -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null
    DESTDIR=$deps cmake --install "$dir" >/dev/null
    rm -rf "$dir"
}

# The cross compiler, or the host's.
cc=gcc
[ "$arch" = host ] || cc=$triplet-gcc
# jansson's own flags; the sections let the handler's link drop what it does not call.
jansson_flags="-O2 -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
# Against musl, jansson goes only into the static handler, optimised with it
# as a whole at link time (CMakeLists.txt): for size, and in the compiler's
# intermediate form too.
musl_jansson_flags="-Os -ffunction-sections -fdata-sections -flto -ffat-lto-objects"

prepare_deps() {
    echo "preparing $deps for $arch ($libc)"
    rm -rf "$deps"
    mkdir -p "$deps"
    fetch_packages
    if [ "$libc" = musl ] || [ -z "$deb_arch" ]; then fetch_jansson_source; fi
    if [ -z "$deb_arch" ]; then
        build_jansson "$cc" "$jansson_flags" /usr "$deps"
        build_gtest
    fi
    if [ "$libc" = musl ]; then
        # musl's specs name its files under /usr; the unpacked ones lie under deps.
        local root=""
        [ "$arch" = host ] || root=$deps
        local specs=$root/usr/lib/$musl_triplet/musl-gcc.specs
        [ -f "$specs" ] || { echo "no musl-dev for $arch" >&2; exit 1; }
        mkdir -p "$deps/musl"
        sed "s#/usr/\(include\|lib\)/$musl_triplet#$root/usr/\1/$musl_triplet#g" "$specs" \
            >"$deps/musl/musl-gcc.specs"
        build_jansson "$cc" "-specs=$deps/musl/musl-gcc.specs $musl_jansson_flags" "$deps/musl" "" \
            -DCMAKE_AR="$(command -v "$cc-ar")"
    fi
    echo "$recipe" >"$deps/.recipe"
}

recipe+=" $jansson_flags / $musl_jansson_flags"
if [ "$(cat "$deps/.recipe" 2>/dev/null)" != "$recipe" ]; then
    prepare_deps
fi

# The device (mipsel) is built for size, within its flash budget of 168 KiB
# for a musl handler (160 KiB until the defences of logins and of the shared
# tmp directory took 7 KiB that could not be won back elsewhere).
build_type=Release budget=""
if [ "$arch" = mipsel ]; then
    build_type=MinSizeRel
    [ "$libc" = musl ] && budget=172032
fi
options=(-DCMAKE_BUILD_TYPE=$build_type -DZEZEZ_SIZE_BUDGET=$budget)
[ "$arch" = host ] || options+=(-DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DZEZEZ_ARCH="$arch"
    -DZEZEZ_CROSS_DEPS="$deps")
if [ "$libc" = musl ]; then options+=(-DZEZEZ_MUSL="$deps/musl"); else options+=(-DZEZEZ_MUSL=); fi
cmake --no-warn-unused-cli -S . -B "$build" "${options[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"

[ -f "$build/CTestTestfile.cmake" ] || exit 0 # built with -DZEZEZ_TESTS=OFF
filter=()
[ -n "${ZEZEZ_TARGET_TESTS:-}" ] && filter=(-R "$ZEZEZ_TARGET_TESTS")
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 300 "${filter[@]}"
