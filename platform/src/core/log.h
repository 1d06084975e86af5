// The platform's own log lines, written the same way as QM_LOG.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kestrum {

void platform_log(int32_t level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void write_log_line(int32_t level, const char *function, int32_t line, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

// A line "kestrum: MESSAGE" on standard error, for what the platform must tell whatever the log level
// (a setting it refuses, a trace or display file it can no longer write).
void report_on_stderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrum
