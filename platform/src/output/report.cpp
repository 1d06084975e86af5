#include "report.h"

#include "shown.h"

#include <unistd.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kestrum {
namespace {

// Escapes `text` into `out` (at most `room` bytes, cut there); returns the length written.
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

}  // namespace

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
