/*
 * Formats printf-style messages and prints those whose level is not above the Runtime's log level
 * to stdout. The two variadic entry points only open and close the argument list; write_log_line
 * does the filtering and formatting for both.
 */
#include "log.h"

#include "runtime.h"

#include <kestrum/kestrum_common.h>

#include <cstdio>
#include <string>

namespace kestrum {

void write_log_line(int32_t level, const char *function, int32_t line, const char *format, va_list args) {
    if (level > Runtime::instance().log_level() || format == nullptr) return;
    char small[512];
    va_list copy;
    // The first pass uses up the copy, so args is still unread for the second pass that a long
    // message needs.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string message;
    // n leaves out the terminating null: 511 characters still fit in small, 512 need the string.
    if (static_cast<size_t>(n) < sizeof small) {
        message.assign(small, static_cast<size_t>(n));
    } else {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<size_t>(n));
    }
    // One trailing newline is dropped, since the printf below adds its own.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    // Through stdout's own stream, so that log lines and the program's printf lines keep their order.
    std::printf("[%d][%s:%d] %s\n", static_cast<int>(level), function ? function : "?", static_cast<int>(line),
                message.c_str());
}

void platform_log(int32_t level, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_log_line(level, function, 0, format, args);
    va_end(args);
}

}  // namespace kestrum

extern "C" void QM_LOG(int32_t level, uint32_t /*tag*/, const char *format, const char *function, int32_t line, ...) {
    va_list args;
    va_start(args, line);
    kestrum::write_log_line(level, function, line, format, args);
    va_end(args);
}
