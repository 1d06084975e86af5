#include "call_trace.h"

#include "report.h"
#include "status.h"

#include <cstdio>
#include <cstdlib>

namespace kestrum {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// A record's bytes as a JSON string of lowercase hex, or null for a null pointer, appended to `out`.
void append_record_json(std::string &out, const RecordArg &r) {
    if (r.data == nullptr) {
        out += "null";
        return;
    }
    out += '"';
    const auto *bytes = static_cast<const unsigned char *>(r.data);
    for (size_t i = 0; i < r.size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    out += '"';
}

void append_number(std::string &out, long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    out += text;
}

// Seconds with their six decimals: the microsecond, as the timeline's times.
void append_seconds(std::string &out, int64_t ns) {
    const int64_t us = ns / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%06lld", us < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(us) / 1000000), static_cast<long long>(std::llabs(us) % 1000000));
    out += text;
}

}  // namespace

std::unique_ptr<CallTrace> CallTrace::open(const char *path, bool records, int64_t run_start_ns, std::string *error) {
    OutputRefusal refusal;
    std::unique_ptr<OutputFile> file = OutputFile::open("KESTRUM_TRACE", path, OutputStart::Append, "line", &refusal);
    if (!file) {
        if (error)
            *error = refusal.kind == OutputRefusal::Failed ? "cannot open it: " + refusal.reason : refusal.reason;
        return nullptr;
    }
    return std::unique_ptr<CallTrace>(new CallTrace(std::move(file), records, run_start_ns));
}

void CallTrace::prepare(TracedCall &call, std::initializer_list<RecordArg> records) const {
    // Beside the records: the numbers, the names, the times.
    size_t room = 384;
    if (!records_) {
        call.line.reserve(room);
        return;
    }
    for (const RecordArg &r : records) {
        std::string json;
        if (!r.filled_by_call) append_record_json(json, r);
        call.records_json.push_back(std::move(json));
        room += 2 * r.size + 8;
    }
    call.line.reserve(room);
}

void CallTrace::compose(TracedCall &call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                        int32_t status) {
    // Appended piece by piece into the room made at entry: nothing here allocates.
    std::string &line = call.line;
    line += "{\"n\":";
    append_number(line, static_cast<long long>(call.number));
    line += ",\"t_s\":";
    append_seconds(line, call.entered_ns - run_start_ns_);
    line += ",\"thread\":";
    append_number(line, call.thread);
    line += ",\"call\":\"";
    line += call.name;
    line += "\",\"args\":[";
    bool first = true;
    for (int64_t a : args) {
        if (!first) line += ',';
        first = false;
        append_number(line, a);
    }
    line += ']';
    if (records_) {
        line += ",\"recs\":[";
        size_t i = 0;
        for (const RecordArg &r : records) {
            if (i > 0) line += ',';
            // A record the call fills holds something only after the call succeeded.
            if (!r.filled_by_call) {
                line += call.records_json[i];
            } else if (status == 0) {
                append_record_json(line, r);
            } else {
                line += "null";
            }
            ++i;
        }
        line += ']';
    }
    line += ",\"status\":";
    append_number(line, status);
    if (const char *name = status_code_name(status)) {
        line += ",\"status_name\":\"";
        line += name;
        line += '"';
    }
    line += ",\"ts_ns\":";
    append_number(line, call.entered_ns);
    line += ",\"dur_ns\":";
    append_number(line, call.returned_ns - call.entered_ns);
    line += "}\n";
}

void CallTrace::write(TracedCall &call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                      int32_t status) noexcept {
    try {
        compose(call, args, records, status);
    } catch (...) {
        // The room made at entry fell short, and memory with it: the call keeps its status, the trace
        // misses its line and says so.
        report_on_stderr("KESTRUM_TRACE \"%s\": the line of call %llu cannot be made: out of memory",
                         file_->shown_path().c_str(), static_cast<unsigned long long>(call.number));
        count_failed_output();
        return;
    }
    file_->write(call.line);
}

}  // namespace kestrum
