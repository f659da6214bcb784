# Cross build for the device: 32-bit little-endian MIPS, glibc, with Debian's
# mipsel-linux-gnu cross compiler. tools/mipsel.sh prepares everything and is
# the usual way in; by hand:
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#         -DZEZEZ_MIPSEL_DEPS=/abs/path/to/unpacked/packages
#
# ZEZEZ_MIPSEL_DEPS is a folder into which the mipsel builds of jansson and
# GoogleTest were unpacked (dpkg -x); it is searched before the cross
# compiler's own sysroot. The tests run under qemu-mipsel, which finds the C
# and C++ runtime in the cross compiler's sysroot; the build tree's rpath finds
# jansson.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(ZEZEZ_MIPSEL_SYSROOT /usr/mipsel-linux-gnu)

# Toolchain files are read again for every try_compile project, where only
# the environment carries over.
if(ZEZEZ_MIPSEL_DEPS)
  set(ENV{ZEZEZ_MIPSEL_DEPS} "${ZEZEZ_MIPSEL_DEPS}")
else()
  set(ZEZEZ_MIPSEL_DEPS "$ENV{ZEZEZ_MIPSEL_DEPS}")
endif()
if(NOT ZEZEZ_MIPSEL_DEPS OR NOT IS_ABSOLUTE "${ZEZEZ_MIPSEL_DEPS}")
  message(FATAL_ERROR "Set ZEZEZ_MIPSEL_DEPS to the absolute folder holding the unpacked "
                      "mipsel packages (tools/mipsel.sh does this)")
endif()

# The device's time_t and off_t must outlive 2038 and 2 GiB like the host's.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

set(CMAKE_FIND_ROOT_PATH "${ZEZEZ_MIPSEL_DEPS}" "${ZEZEZ_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
    "${ZEZEZ_MIPSEL_DEPS}/usr/lib/mipsel-linux-gnu/pkgconfig:${ZEZEZ_MIPSEL_DEPS}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZEZEZ_MIPSEL_DEPS}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(ZEZEZ_QEMU_MIPSEL qemu-mipsel)
if(ZEZEZ_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZEZEZ_QEMU_MIPSEL};-L;${ZEZEZ_MIPSEL_SYSROOT}")
endif()
