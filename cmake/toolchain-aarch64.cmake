# 64-bit ARM (Debian arm64): cmake --preset aarch64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DEMO_CROSS_TRIPLET aarch64-linux-gnu)
set(DEMO_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
