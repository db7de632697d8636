# Cross build for AArch64 Linux with Debian's g++-aarch64-linux-gnu.
# Without a sysroot (the crypto library alone), programs link statically, so
# qemu-aarch64 runs them as they are. With -DKELVO_AARCH64_SYSROOT=<dir> (Debian
# 12's arm64 libraries unpacked there: scripts/lib/aarch64-sysroot.sh), the
# libraries come from the sysroot, programs link against its shared ones, and
# qemu-aarch64 runs them with its loader and libraries (-L).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The compiler checks configure projects of their own, which see this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVO_AARCH64_SYSROOT)

# protoc and the gRPC plugin run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and test discovery run target programs through the emulator.
# qemu-aarch64 emulates its "max" processor unless QEMU_CPU names another.
if(KELVO_AARCH64_SYSROOT)
  set(CMAKE_SYSROOT ${KELVO_AARCH64_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${KELVO_AARCH64_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KELVO_AARCH64_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    "${KELVO_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KELVO_AARCH64_SYSROOT}/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${KELVO_AARCH64_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()
