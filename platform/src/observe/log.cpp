#include "log.h"

#include "shown.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace kestrum {
namespace {

// Read from KESTRUM_LOG_LEVEL as the platform's first call begins.
std::atomic<int> g_log_level{5};

void write_line(int32_t level, const char *function, int32_t line, bool escaped, const char *format, va_list args) {
    if (level > log_level() || format == nullptr) return;
    // Formatted on the stack; a message too long for it on the heap, or, when memory is short, cut to
    // what the stack holds: a log line must never fail the call that writes it.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    const char *message = small;
    std::unique_ptr<char[]> large;
    size_t length = std::min(static_cast<size_t>(n), sizeof small - 1);
    if (static_cast<size_t>(n) >= sizeof small) {
        large.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        if (large) {
            std::vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, args);
            message = large.get();
            length = static_cast<size_t>(n);
        }
    }
    if (length > 0 && message[length - 1] == '\n') --length;
    // Through stdout's own stream, so that log lines and the program's printf lines keep their order.
    flockfile(stdout);
    std::printf("[%d][%s:%d] ", static_cast<int>(level), function ? function : "?", static_cast<int>(line));
    if (escaped) {
        for (size_t i = 0; i < length; ++i) {
            char piece[4];
            std::fwrite(piece, 1, shown_char(message[i], piece), stdout);
        }
    } else {
        std::fwrite(message, 1, length, stdout);
    }
    std::putchar('\n');
    funlockfile(stdout);
}

}  // namespace

int log_level() {
    return g_log_level.load(std::memory_order_relaxed);
}

void set_log_level(int level) {
    g_log_level.store(level, std::memory_order_relaxed);
}

void write_log_line(int32_t level, const char *function, int32_t line, const char *format, va_list args) {
    write_line(level, function, line, false, format, args);
}

void platform_log(int32_t level, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(level, function, 0, true, format, args);
    va_end(args);
}

}  // namespace kestrum
