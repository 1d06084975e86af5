// The call trace (KESTRUM_TRACE=PATH): one JSON line per platform call, appended whole as the call
// returns:
//   {"n":7,"t_s":0.012345,"thread":1,"call":"QM_MPI_VI_SetChnAttr","args":[0,2],"recs":["<hex>"],"status":0,...}
// `t_s` is the call's start in seconds from the run's start; the records (`recs`) are left out with
// KESTRUM_TRACE_RECORDS=0. The records are taken at the call's entry, and room for the line is made
// there too: once the call has done its work, its line is written without asking for memory, so that
// a call that succeeded is never told as failed.
#pragma once

#include "output_file.h"
#include "record_arg.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {

// What one call's trace line holds besides its arguments and status.
struct TracedCall {
    uint64_t number = 0;
    int thread = 0;
    const char *name = "";
    std::vector<std::string> records_json;  // one JSON value per record, taken at entry
    std::string line;                       // the line's room, made at entry
    int64_t entered_ns = 0;                 // CLOCK_MONOTONIC as the call's work began
    int64_t returned_ns = 0;                // and as it ended
};

class CallTrace {
public:
    // The trace appending to `path` (an output, output_file.h), with each call's records when `records`
    // says so, its times counted from `run_start_ns`; null, with `error` set to the reason, when it
    // cannot be opened.
    static std::unique_ptr<CallTrace> open(const char *path, bool records, int64_t run_start_ns, std::string *error);

    // At the call's entry: its records as they are now, and the room for its line.
    void prepare(TracedCall &call, std::initializer_list<RecordArg> records) const;
    // As the call returns: appends its line, whole. A line that cannot be written whole (a full disk, a
    // file-size limit) ends the trace, told once by the output.
    void write(TracedCall &call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
               int32_t status) noexcept;

private:
    CallTrace(std::unique_ptr<OutputFile> file, bool records, int64_t run_start_ns)
        : file_(std::move(file)), records_(records), run_start_ns_(run_start_ns) {}
    void compose(TracedCall &call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                 int32_t status);

    const std::unique_ptr<OutputFile> file_;
    const bool records_;
    const int64_t run_start_ns_;
};

}  // namespace kestrum
