# 32-bit ARM, hard float (Debian armhf): cmake --preset armhf
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DEMO_CROSS_TRIPLET arm-linux-gnueabihf)
set(DEMO_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
