#include "runtime.h"

#include "echo.h"
#include "files.h"
#include "log.h"
#include "out_of_memory.h"
#include "settings.h"
#include "status.h"
#include "timeline.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestrum {
namespace {

// A record's bytes as a JSON string of lowercase hex, or null for a null pointer.
std::string record_json(const RecordArg &r) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (r.data == nullptr) return "null";
    std::string out = "\"";
    const auto *bytes = static_cast<const unsigned char *>(r.data);
    for (size_t i = 0; i < r.size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out + '"';
}

UniqueFd open_trace(const char *path, std::string *error) {
    std::string why;
    UniqueFd fd = open_data_file(AT_FDCWD, path, OpenFor::Appending, &why);
    if (!fd && error) *error = "cannot open \"" + echo_safe(path) + "\": " + why;
    return fd;
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Runtime &Runtime::instance() {
    static Runtime runtime;
    return runtime;
}

Runtime::Runtime() {
    CallSettingsRead read = read_call_settings();
    setting_errors_ = std::move(read.errors);
    const CallSettings &s = read.settings;
    log_level_ = s.log_level;
    if (std::string error; !s.faults.empty() && !set_faults(s.faults, &error)) {
        setting_errors_.push_back(setting_error("KESTRUM_FAULTS", s.faults, error));
    }
    if (std::string error; !s.trace_path.empty() && !set_trace(s.trace_path.c_str(), &error)) {
        setting_errors_.push_back(setting_error("KESTRUM_TRACE", s.trace_path, error));
    }
    if (!s.timeline_path.empty()) {
        std::string error;
        if (std::unique_ptr<Timeline> timeline = Timeline::open(s.timeline_path, &error)) {
            start_timeline(std::move(timeline));
        } else {
            setting_errors_.push_back(setting_error("KESTRUM_TIMELINE", s.timeline_path, error));
        }
    }
}

Runtime::~Runtime() = default;

int Runtime::thread_number() {
    thread_local int number = 0;
    if (number == 0) number = ++threads_;
    return number;
}

Runtime::CallStart Runtime::begin(Call call, std::initializer_list<RecordArg> records) {
    CallStart start{++calls_, thread_number(), faults_.on_call(info(call).name), false, false, {}, {}};
    start.timed = timeline() != nullptr;
    std::lock_guard lock(trace_mutex_);
    if (!trace_fd_) {
        if (start.timed) start.entered_ns = monotonic_ns();
        return start;
    }
    start.traced = true;
    // Beside the records: the numbers, the names, the times.
    size_t room = 384;
    for (const RecordArg &r : records) {
        start.records_json.push_back(r.filled_by_call ? "" : record_json(r));
        room += 2 * r.size + 8;
    }
    start.line.reserve(room);
    // Last: the call's time is its own, not that of readying its trace line.
    start.entered_ns = monotonic_ns();
    return start;
}

void Runtime::write_call_line(Call call, CallStart &start, std::initializer_list<int64_t> args,
                              std::initializer_list<RecordArg> records, int32_t status) {
    std::lock_guard lock(trace_mutex_);
    if (!trace_fd_ || !start.traced) return;
    // Appended piece by piece into the room made at entry: nothing here allocates.
    std::string &line = start.line;
    const auto number = [&](auto value) {
        char text[24];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
        line += text;
    };
    const auto record_hex = [&](const RecordArg &r) {
        static constexpr char kDigits[] = "0123456789abcdef";
        if (r.data == nullptr) {
            line += "null";
            return;
        }
        line += '"';
        const auto *bytes = static_cast<const unsigned char *>(r.data);
        for (size_t i = 0; i < r.size; ++i) {
            line += kDigits[bytes[i] >> 4];
            line += kDigits[bytes[i] & 0xF];
        }
        line += '"';
    };
    line += "{\"n\":";
    number(start.number);
    line += ",\"thread\":";
    number(start.thread);
    line += ",\"call\":\"";
    line += info(call).name;
    line += "\",\"args\":[";
    bool first = true;
    for (int64_t a : args) {
        if (!first) line += ',';
        first = false;
        number(a);
    }
    line += "],\"recs\":[";
    size_t i = 0;
    for (const RecordArg &r : records) {
        if (i > 0) line += ',';
        // A record the call fills holds something only after the call succeeded.
        if (!r.filled_by_call) {
            line += start.records_json[i];
        } else if (status == 0) {
            record_hex(r);
        } else {
            line += "null";
        }
        ++i;
    }
    line += "],\"status\":";
    number(status);
    if (const char *name = status_code_name(status)) {
        line += ",\"status_name\":\"";
        line += name;
        line += '"';
    }
    line += ",\"ts_ns\":";
    number(start.entered_ns);
    line += ",\"dur_ns\":";
    number(start.returned_ns - start.entered_ns);
    line += "}\n";
    write_trace_line(line, start.number);
}

void Runtime::end(Call call, CallStart &start, std::initializer_list<int64_t> args,
                  std::initializer_list<RecordArg> records, int32_t status) noexcept {
    if (!start.traced && !start.timed) return;
    start.returned_ns = monotonic_ns();
    if (start.timed) timeline()->call(info(call).name, start.entered_ns, start.returned_ns, args, status);
    if (!start.traced) return;
    try {
        write_call_line(call, start, args, records, status);
    } catch (...) {
        // The room made at entry fell short, and memory with it: the call keeps its status, the trace
        // misses its line and says so.
        std::lock_guard lock(trace_mutex_);
        report_on_stderr("KESTRUM_TRACE \"%s\": the line of call %llu cannot be made: out of memory",
                         trace_path_.c_str(), static_cast<unsigned long long>(start.number));
    }
}

// One write per line, so that a reader never sees half a line. A line that cannot be written whole
// (a full disk, a file-size limit) ends the trace: the part of it written is cut away, so that the
// file holds whole lines only, and the reason is told once.
void Runtime::write_trace_line(const std::string &line, uint64_t number) {
    int cut_error = 0;
    const int error = append_whole_record(trace_fd_.get(), line.data(), line.size(), &cut_error);
    if (error == 0) return;
    if (cut_error != 0) {
        report_on_stderr("KESTRUM_TRACE \"%s\": its last line stays cut: %s", trace_path_.c_str(),
                         std::strerror(cut_error));
    }
    report_on_stderr("KESTRUM_TRACE \"%s\": the line of call %llu cannot be written: %s; the trace ends here",
                     trace_path_.c_str(), static_cast<unsigned long long>(number), std::strerror(error));
    trace_fd_ = UniqueFd();
}

int32_t status_of_exception(Call call) noexcept {
    const char *reason = "an unknown failure";
    try {
        throw;
    } catch (const OutOfMemory &e) {
        platform_log(2, info(call).name, "%s", e.what());
        return status(info(call).module, ERR_CODE_NOMEM);
    } catch (const std::bad_alloc &e) {
        platform_log(2, info(call).name, "failed: out of memory (%s)", e.what());
        return status(info(call).module, ERR_CODE_NOMEM);
    } catch (const std::exception &e) {
        reason = e.what();
    } catch (...) {
    }
    platform_log(2, info(call).name, "failed: out of resources (%s)", reason);
    return status(info(call).module, ERR_CODE_NOMEM);
}

bool Runtime::set_faults(std::string_view table, std::string *error) {
    FaultTableParse parsed = parse_fault_table(table);
    if (!parsed.error.empty()) {
        if (error) *error = parsed.error;
        return false;
    }
    faults_.replace(std::move(parsed.rules));
    return true;
}

bool Runtime::set_trace(const char *path, std::string *error) {
    UniqueFd fd = path ? open_trace(path, error) : UniqueFd();
    if (path && !fd) return false;
    std::lock_guard lock(trace_mutex_);
    trace_fd_ = std::move(fd);
    trace_path_ = path ? path : "";
    return true;
}

}  // namespace kestrum
