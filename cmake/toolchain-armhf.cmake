# 32-bit ARM, hard float (Debian armhf): cmake --preset armhf
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DEMO_CROSS_TRIPLET arm-linux-gnueabihf)
set(DEMO_CROSS_QEMU qemu-arm-static)
# GCC notes that its parameter passing of some aggregates changed in GCC 7.1: everything here is
# built by one compiler, so the note is about no real mismatch and would bury the real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
