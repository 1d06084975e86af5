/*
 * Holds one process-wide object that numbers calls, picks the fault for each and appends a JSON
 * line per call to an optional trace file. Its constructor takes the log level, fault table and
 * trace path from the environment, and the two setters can replace the latter two later. A call is
 * bracketed by begin() and end(): the first returns a CallStart with the input records already
 * rendered, and the second needs it back to write the line. The trace descriptor is shared between
 * threads under trace_mutex_.
 */
#include "runtime.h"

#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrum {
namespace {

// A record's bytes as a JSON string of lowercase hex, or null for a null pointer.
std::string record_json(const RecordArg &r) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Null differs from an empty record: a null pointer gives null, size 0 gives "", and bytes
    // 0x0f 0xa0 give "0fa0".
    if (r.data == nullptr) return "null";
    std::string out = "\"";
    const auto *bytes = static_cast<const unsigned char *>(r.data);
    for (size_t i = 0; i < r.size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out + '"';
}

int open_trace(const char *path, std::string *error) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && error) *error = std::string("cannot open \"") + path + "\": " + std::strerror(errno);
    return fd;
}

}  // namespace

Runtime &Runtime::instance() {
    static Runtime runtime;
    return runtime;
}

// A refused setting is collected in setting_errors_ and the remaining ones are still read.
Runtime::Runtime() {
    if (const char *level = std::getenv("KESTRUM_LOG_LEVEL")) {
        if (auto value = parse_whole_number(level, 0, 9)) {
            log_level_ = static_cast<int>(*value);
        } else {
            setting_errors_.push_back(setting_error("KESTRUM_LOG_LEVEL", level, "expected a level from 0 to 9"));
        }
    }
    if (const char *faults = std::getenv("KESTRUM_FAULTS")) {
        std::string error;
        if (!set_faults(faults, &error)) setting_errors_.push_back(setting_error("KESTRUM_FAULTS", faults, error));
    }
    if (const char *trace = std::getenv("KESTRUM_TRACE"); trace && *trace) {
        std::string error;
        if (!set_trace(trace, &error)) setting_errors_.push_back(setting_error("KESTRUM_TRACE", trace, error));
    }
}

Runtime::~Runtime() {
    if (trace_fd_ >= 0) ::close(trace_fd_);
}

int Runtime::thread_number() {
    // Zero marks a thread without a number; its first call takes one and later calls reuse it.
    thread_local int number = 0;
    if (number == 0) number = ++threads_;
    return number;
}

Runtime::CallStart Runtime::begin(std::string_view call, std::initializer_list<RecordArg> records) {
    CallStart start{++calls_, thread_number(), faults_.on_call(call), false, {}};
    std::lock_guard lock(trace_mutex_);
    if (trace_fd_ < 0) return start;
    start.traced = true;
    // Inputs are rendered before the call runs, since it may change them; a record the call fills
    // gets an empty placeholder so that indexes still match.
    for (const RecordArg &r : records) start.records_json.push_back(r.filled_by_call ? "" : record_json(r));
    return start;
}

void Runtime::end(std::string_view call, const CallStart &start, std::initializer_list<int64_t> args,
                  std::initializer_list<RecordArg> records, int32_t status) {
    std::lock_guard lock(trace_mutex_);
    // A call begun while tracing was off has no rendered records to index, so it is left out even
    // if a trace has been opened since.
    if (trace_fd_ < 0 || !start.traced) return;
    std::string line = "{\"n\":" + std::to_string(start.number) + ",\"thread\":" + std::to_string(start.thread) +
                       ",\"call\":\"" + std::string(call) + "\",\"args\":[";
    bool first = true;
    for (int64_t a : args) {
        if (!first) line += ',';
        first = false;
        line += std::to_string(a);
    }
    line += "],\"recs\":[";
    size_t i = 0;
    // The records must come in the same order and number as in begin(), because i indexes
    // start.records_json.
    for (const RecordArg &r : records) {
        if (i > 0) line += ',';
        // A record the call fills holds something only after the call succeeded.
        line += !r.filled_by_call ? start.records_json[i] : status == 0 ? record_json(r) : "null";
        ++i;
    }
    line += "],\"status\":" + std::to_string(status) + "}\n";
    // One write per line, so that a reader never sees half a line.
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(trace_fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool Runtime::set_faults(std::string_view table, std::string *error) {
    FaultTableParse parsed = parse_fault_table(table);
    if (!parsed.error.empty()) {
        if (error) *error = parsed.error;
        return false;
    }
    // Rules are replaced only after the whole table parsed, so a bad table leaves the former ones
    // in force.
    faults_.replace(std::move(parsed.rules));
    return true;
}

bool Runtime::set_trace(const char *path, std::string *error) {
    // Opening comes before the old descriptor is closed, so a failed open keeps the current trace;
    // a null path gives -1, which turns tracing off.
    const int fd = path ? open_trace(path, error) : -1;
    if (path && fd < 0) return false;
    std::lock_guard lock(trace_mutex_);
    if (trace_fd_ >= 0) ::close(trace_fd_);
    trace_fd_ = fd;
    return true;
}

}  // namespace kestrum
