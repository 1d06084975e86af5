// Memory that a platform call could not get: an exception that says which block and channel wanted
// what, so that the call fails with its block's no-memory status and one line naming them. Threads
// count as memory here, since a thread is mostly the stack the process maps for it.
#pragma once

#include "timeline.h"

#include <cstdint>
#include <new>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrum {

class OutOfMemory : public std::bad_alloc {
public:
    // The text is made without allocating, since memory has just run out.
    explicit OutOfMemory(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
    const char *what() const noexcept override { return text_; }

private:
    char text_[256];
};

// Who a thread works for and what it does, for the line of a thread that cannot start: "VI channel"
// 0 "capture thread" (a number below 0: the owner alone, "VO display").
struct ThreadRole {
    const char *owner;
    int32_t number;
    const char *name;
};

[[noreturn]] void throw_thread_not_started(const ThreadRole &role, const char *reason);

// A thread running `body`, or OutOfMemory naming `role` when the process cannot start one. On the
// timeline, the thread's track is named by its owner: "VI channel 0".
template <class Body>
std::jthread start_thread(const ThreadRole &role, Body &&body) {
    try {
        return std::jthread(
            [owner = role.owner, number = role.number, body = std::forward<Body>(body)](std::stop_token stop) mutable {
                if (Timeline *t = timeline()) t->name_thread(owner, number);
                body(stop);
            });
    } catch (const std::system_error &e) {
        throw_thread_not_started(role, e.what());
    } catch (const std::bad_alloc &e) {
        throw_thread_not_started(role, e.what());
    }
}

}  // namespace kestrum
