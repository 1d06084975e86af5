// Lines the platform must tell whatever the log level: a setting it refuses, an output it can no
// longer write. They go to standard error, one whole line per write, so that they stay whole among
// the program's own lines there.
#pragma once

namespace kestrum {

// A line "kestrum: MESSAGE" on standard error; control characters in it are shown escaped.
void report_on_stderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrum
