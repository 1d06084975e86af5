/*
 * Formats out-of-memory messages into a buffer inside the exception itself, including those for
 * threads that cannot start.
 */
#include "out_of_memory.h"

#include <cstdarg>
#include <cstdio>

namespace kestrum {

OutOfMemory::OutOfMemory(const char *format, ...) noexcept : text_{} {
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut, still null-terminated, so what() can return it directly.
    std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
}

void throw_thread_not_started(const ThreadRole &role, const char *reason) {
    if (role.number < 0) throw OutOfMemory("%s: no memory for its %s (%s)", role.owner, role.name, reason);
    throw OutOfMemory("%s %d: no memory for its %s (%s)", role.owner, role.number, role.name, reason);
}

}  // namespace kestrum
