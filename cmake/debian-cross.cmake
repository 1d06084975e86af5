# Shared part of the toolchain files: a cross build with Debian's cross compiler for the triplet
# DEMO_CROSS_TRIPLET, against the target's libraries installed through Debian multiarch
# (dpkg --add-architecture; scripts/install-cross-deps.sh installs them).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DEMO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DEMO_CROSS_TRIPLET}-g++)

# Multiarch keeps the target's libraries in /usr/lib/<triplet> beside the host's, under the same
# root: searches look there, never in the host's /usr/lib/<host triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${DEMO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only (the host's would hand out host libraries).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DEMO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs that the build itself runs (GoogleTest's test listing) go through qemu-user.
find_program(DEMO_CROSS_EMULATOR ${DEMO_CROSS_QEMU})
if(DEMO_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEMO_CROSS_EMULATOR})
endif()
