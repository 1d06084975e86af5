// The program's stop signals, seen by the stand-in while a start-up step waits on the world (a live
// source's opening, inside QM_MPI_SYS_Init). The program handles SIGINT, SIGTERM and SIGHUP before
// it starts the platform, but it can act on them only once QM_MPI_SYS_Init returns. While a watch
// lives, a handler of its own stands in front of each of the program's: it notes the signal and
// calls the program's handler, so the program sees every signal as it would without the watch. A
// signal left at its default ends the process anyway and an ignored one ends nothing: neither is
// watched; nor is a one-shot handler (SA_RESETHAND), whose reset the watch would undo.
#pragma once

namespace kestrum {

class SignalWatch {
public:
    SignalWatch();   // puts the handlers in front of the program's
    ~SignalWatch();  // and takes them away again
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // The number of the first stop signal that came since the watch began; 0 while none did.
    // Async-signal-safe; meaningful while a watch lives.
    static int came();

private:
    bool in_front_[3] = {};
};

}  // namespace kestrum
