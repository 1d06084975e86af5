// The platform's own log lines, written the same way as QM_LOG.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kestrum {

// The highest level written (KESTRUM_LOG_LEVEL); lines above it are dropped.
int log_level();
void set_log_level(int level);

void platform_log(int32_t level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void write_log_line(int32_t level, const char *function, int32_t line, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace kestrum
