#include "log.h"

#include "echo.h"
#include "runtime.h"
#include "timeline.h"

#include <kestrum/kestrum_common.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace kestrum {
namespace {

// The platform's own messages carry values from outside (paths, URLs, a request's names): a control
// character among them is written escaped, so that no value breaks the line or forges another.
// Escapes into `out` (at most `room` bytes, cut there); returns the length written.
size_t escape_into(const char *text, size_t length, char *out, size_t room) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        char piece[4];
        const size_t size = shown_char(text[i], piece);
        if (n + size > room) break;
        std::memcpy(out + n, piece, size);
        n += size;
    }
    return n;
}

void write_line(int32_t level, const char *function, int32_t line, bool escaped, const char *format, va_list args) {
    if (level > Runtime::instance().log_level() || format == nullptr) return;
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

void write_log_line(int32_t level, const char *function, int32_t line, const char *format, va_list args) {
    write_line(level, function, line, false, format, args);
}

void platform_log(int32_t level, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(level, function, 0, true, format, args);
    va_end(args);
}

void report_on_stderr(const char *format, ...) {
    char line[1024] = "kestrum: ";
    constexpr size_t kPrefix = sizeof "kestrum: " - 1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + kPrefix, sizeof line - kPrefix - 1, format, args);
    va_end(args);
    if (n < 0) return;
    char escaped[4 * sizeof line];
    size_t length = escape_into(line, kPrefix + std::min(static_cast<size_t>(n), sizeof line - kPrefix - 1), escaped,
                                sizeof escaped - 1);
    escaped[length++] = '\n';
    // One write: the line stays whole among the program's own lines on standard error.
    const ssize_t written = ::write(STDERR_FILENO, escaped, length);
    (void)written;  // standard error is where failures are told; there is nowhere else to go
}

}  // namespace kestrum

extern "C" void QM_LOG(int32_t level, uint32_t /*tag*/, const char *format, const char *function, int32_t line, ...) {
    // A program's thread is known on the timeline by the name it logs with.
    if (kestrum::Timeline *timeline = kestrum::timeline()) timeline->name_logging_thread(function);
    va_list args;
    va_start(args, line);
    kestrum::write_log_line(level, function, line, format, args);
    va_end(args);
}
