// Preloaded into the programs by the valgrind runs only.
//
// libavcodec pulls in libjxl and with it libhwy, whose load-time timer calibration
// hwy::platform::TimerResolution() executes RDTSCP once valgrind's emulated CPUID says the CPU has
// it. Valgrind 3.19 says so on every x86-64 host, but translates the instruction only where the
// host CPU lists it; on a virtual machine that hides it, every run under valgrind dies of SIGILL
// before main. This definition comes first in the lookup of libhwy's own call and answers the
// calibration without the instruction; the programs never use libhwy's timers.
#include <cstdint>

namespace hwy::platform {

uint64_t TimerResolution() {
    return 1;
}

}  // namespace hwy::platform
