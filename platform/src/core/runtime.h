// What every platform call goes through: its number, the calling thread's number, the fault table
// and the call trace. Process-wide; read from KESTRUM_TRACE, KESTRUM_FAULTS and KESTRUM_LOG_LEVEL at
// the first call.
#pragma once

#include "call_trace.h"
#include "calls.h"
#include "fault_table.h"
#include "record_arg.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

class Runtime {
public:
    static Runtime &instance();

    // Problems with the process-wide settings, one line each; QM_MPI_SYS_Init refuses to start
    // while there are any.
    const std::vector<std::string> &setting_errors() const { return setting_errors_; }

    struct CallStart {
        uint64_t number;
        int thread;
        std::optional<int32_t> fault;
        bool timed = false;                // a slice on the timeline
        std::shared_ptr<CallTrace> trace;  // the trace the call's line goes to, when traced
        TracedCall traced;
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

    const int64_t run_start_ns_;  // the run's start: as the platform first read its settings
    bool trace_records_ = true;   // KESTRUM_TRACE_RECORDS
    std::atomic<uint64_t> calls_{0};
    std::atomic<int> threads_{0};
    FaultTable faults_;
    std::mutex trace_mutex_;  // guards `trace_`, which the test control may replace
    std::shared_ptr<CallTrace> trace_;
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
