# Cross build for a router CPU with Debian's cross compilers; the tests run
# under qemu-user. tools/target.sh prepares everything and is the usual way
# in; by hand:
#
#   cmake -S . -B build-ARCH -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake \
#         -DZEZEZ_ARCH=ARCH -DZEZEZ_CROSS_DEPS=/abs/path/to/deps
#
# ARCH is mipsel, mips, armhf or arm64. ZEZEZ_CROSS_DEPS is a folder into
# which the target's builds of jansson and GoogleTest were unpacked (dpkg -x)
# or installed (DESTDIR, prefix /usr); it is searched before the cross
# compiler's own sysroot. The tests run under qemu, which finds the C and C++
# runtime in the cross compiler's sysroot.

set(CMAKE_SYSTEM_NAME Linux)

# Toolchain files are read again for every try_compile project, where only
# the environment carries over.
foreach(_var ZEZEZ_ARCH ZEZEZ_CROSS_DEPS)
  if(${_var})
    set(ENV{${_var}} "${${_var}}")
  else()
    set(${_var} "$ENV{${_var}}")
  endif()
endforeach()

# Debian's name of the compiler's target, and the CPU as CMake and qemu call it.
if(ZEZEZ_ARCH STREQUAL "mipsel")
  set(ZEZEZ_TRIPLET mipsel-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR mips)
  set(_zezez_qemu qemu-mipsel)
elseif(ZEZEZ_ARCH STREQUAL "mips")
  set(ZEZEZ_TRIPLET mips-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR mips)
  set(_zezez_qemu qemu-mips)
elseif(ZEZEZ_ARCH STREQUAL "armhf")
  set(ZEZEZ_TRIPLET arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(_zezez_qemu qemu-arm)
elseif(ZEZEZ_ARCH STREQUAL "arm64")
  set(ZEZEZ_TRIPLET aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(_zezez_qemu qemu-aarch64)
else()
  message(FATAL_ERROR "Set ZEZEZ_ARCH to mipsel, mips, armhf or arm64 (tools/target.sh does this)")
endif()
if(NOT ZEZEZ_CROSS_DEPS OR NOT IS_ABSOLUTE "${ZEZEZ_CROSS_DEPS}")
  message(FATAL_ERROR "Set ZEZEZ_CROSS_DEPS to the absolute folder holding the target's "
                      "jansson and GoogleTest (tools/target.sh does this)")
endif()

set(CMAKE_LIBRARY_ARCHITECTURE ${ZEZEZ_TRIPLET})
set(CMAKE_C_COMPILER ${ZEZEZ_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEZEZ_TRIPLET}-g++)
set(ZEZEZ_CROSS_SYSROOT /usr/${ZEZEZ_TRIPLET})

# The device's time_t and off_t must outlive 2038 and 2 GiB like the host's
# (glibc 2.34 and later on 32-bit CPUs; 64-bit CPUs have them anyway).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

set(CMAKE_FIND_ROOT_PATH "${ZEZEZ_CROSS_DEPS}" "${ZEZEZ_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's packages keep jansson.pc under the triplet, a build from source
# under lib/.
set(ENV{PKG_CONFIG_LIBDIR} "${ZEZEZ_CROSS_DEPS}/usr/lib/${ZEZEZ_TRIPLET}/pkgconfig:\
${ZEZEZ_CROSS_DEPS}/usr/lib/pkgconfig:${ZEZEZ_CROSS_DEPS}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZEZEZ_CROSS_DEPS}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(ZEZEZ_QEMU ${_zezez_qemu})
if(ZEZEZ_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZEZEZ_QEMU};-L;${ZEZEZ_CROSS_SYSROOT}")
endif()
