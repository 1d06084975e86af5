// What every platform call goes through: its number, the calling thread's number, the fault table
// and the call trace. Process-wide; read from KESTRUM_TRACE, KESTRUM_FAULTS and KESTRUM_LOG_LEVEL at
// the first call.
#pragma once

#include "calls.h"
#include "fault_table.h"
#include "files.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// A record passed to a call: traced as its bytes at call entry, or, for a record that the call only
// fills, as the call left it (its bytes at entry carry nothing and may never have been written).
struct RecordArg {
    const void *data;
    size_t size;
    bool filled_by_call = false;
};

template <class T>
RecordArg record(const T *p) {
    return {p, sizeof(T)};
}

template <class T>
RecordArg filled_record(T *p) {
    return {p, sizeof(T), true};
}

class Runtime {
public:
    static Runtime &instance();

    // Problems with the process-wide settings, one line each; QM_MPI_SYS_Init refuses to start
    // while there are any.
    const std::vector<std::string> &setting_errors() const { return setting_errors_; }
    int log_level() const { return log_level_.load(std::memory_order_relaxed); }

    struct CallStart {
        uint64_t number;
        int thread;
        std::optional<int32_t> fault;
        bool traced = false;
        bool timed = false;                     // a slice on the timeline
        std::vector<std::string> records_json;  // one JSON value per record, taken at entry
        // The trace line's room, made at entry: once the call has done its work, its line is
        // written without asking for memory, so that a call that succeeded is never told as failed.
        std::string line;
        int64_t entered_ns = 0;   // CLOCK_MONOTONIC as the call's work began, when traced or timed
        int64_t returned_ns = 0;  // and as it ended
    };
    CallStart begin(Call call, std::initializer_list<RecordArg> records);
    void end(Call call, CallStart &start, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
             int32_t status) noexcept;

    // Test control.
    bool set_faults(std::string_view table, std::string *error);
    bool set_trace(const char *path, std::string *error);

private:
    Runtime();
    ~Runtime();
    int thread_number();
    void write_call_line(Call call, CallStart &start, std::initializer_list<int64_t> args,
                         std::initializer_list<RecordArg> records, int32_t status);
    void write_trace_line(const std::string &line, uint64_t number);

    std::atomic<uint64_t> calls_{0};
    std::atomic<int> threads_{0};
    std::atomic<int> log_level_{5};
    FaultTable faults_;
    std::mutex trace_mutex_;  // guards the trace's file and path
    UniqueFd trace_fd_;
    std::string trace_path_;
    std::vector<std::string> setting_errors_;
};

// The status of a call that an exception ended (memory, threads or another resource ran out), after
// one log line that names the call and the reason: no exception crosses the C interface. Called from
// inside the handler that caught it.
int32_t status_of_exception(Call call) noexcept;

// Runs one platform call: counts it, applies the fault table, traces it.
template <class Body>
int32_t traced_call(Call call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                    Body &&body) noexcept {
    try {
        Runtime &rt = Runtime::instance();
        Runtime::CallStart start = rt.begin(call, records);
        int32_t st = 0;
        try {
            st = start.fault ? *start.fault : body();
        } catch (...) {
            st = status_of_exception(call);
        }
        rt.end(call, start, args, records, st);
        return st;
    } catch (...) {
        // No memory for the call's trace entry: the call is not made.
        return status_of_exception(call);
    }
}

}  // namespace kestrum
