/*
 * Numbers, times, faults and traces the platform calls, and applies the process-wide settings when
 * the first call creates the instance. The traced_call template runs begin(), then the body or the
 * fault's status, then end() with the same CallStart. That record carries its own share of the
 * trace, so a call finishes on the trace it began with even if set_trace() has replaced it in
 * between.
 */
#include "runtime.h"

#include "log.h"
#include "out_of_memory.h"
#include "settings.h"
#include "status.h"
#include "timeline.h"

#include <ctime>

namespace kestrum {
namespace {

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

// A bad setting is collected as text rather than thrown, so the instance still comes into being
// and later calls work without that setting.
Runtime::Runtime() : run_start_ns_(monotonic_ns()) {
    CallSettingsRead read = read_call_settings();
    setting_errors_ = std::move(read.errors);
    const CallSettings &s = read.settings;
    set_log_level(s.log_level);
    // Must precede set_trace() below, which hands this value to the trace it opens.
    trace_records_ = s.trace_records;
    if (std::string error; !s.faults.empty() && !set_faults(s.faults, &error)) {
        setting_errors_.push_back(setting_error("KESTRUM_FAULTS", s.faults, error));
    }
    if (std::string error; !s.trace_path.empty() && !set_trace(s.trace_path.c_str(), &error)) {
        setting_errors_.push_back(setting_error("KESTRUM_TRACE", s.trace_path, error));
    }
    if (!s.timeline_path.empty()) {
        std::string error;
        // The shift turns megabytes into bytes: 1 becomes 1,048,576.
        if (std::unique_ptr<Timeline> timeline =
                Timeline::open(s.timeline_path, s.timeline_max_mb << 20, run_start_ns_, &error)) {
            start_timeline(std::move(timeline));
        } else {
            setting_errors_.push_back(setting_error("KESTRUM_TIMELINE", s.timeline_path, error));
        }
    }
}

Runtime::~Runtime() = default;

int Runtime::thread_number() {
    // 0 means that the thread has no number yet; the pre-increment below makes 1 the first one
    // given out.
    thread_local int number = 0;
    if (number == 0) {
        number = ++threads_;
        // The same number names the thread's track on the timeline.
        Timeline::note_trace_thread(number);
    }
    return number;
}

Runtime::CallStart Runtime::begin(Call call, std::initializer_list<RecordArg> records) {
    CallStart start{++calls_, thread_number(), faults_.on_call(info(call).name), false, {}, {}};
    start.timed = timeline() != nullptr;
    {
        // Held just for the copy of the pointer, so that preparing a trace line does not hold up
        // other threads.
        std::lock_guard lock(trace_mutex_);
        start.trace = trace_;
    }
    if (start.trace) {
        start.traced.number = start.number;
        start.traced.thread = start.thread;
        start.traced.name = info(call).name;
        start.trace->prepare(start.traced, records);
    }
    // Last: the call's time is its own, not that of readying its trace line.
    if (start.trace || start.timed) start.traced.entered_ns = monotonic_ns();
    return start;
}

void Runtime::end(Call call, CallStart &start, std::initializer_list<int64_t> args,
                  std::initializer_list<RecordArg> records, int32_t status) noexcept {
    // Without a trace or timeline entered_ns was never set, so there is nothing to report.
    if (!start.trace && !start.timed) return;
    start.traced.returned_ns = monotonic_ns();
    if (start.timed) {
        // Handle2VirAddr's status is 1 for an address: it fails with 0, a null one.
        const bool failed = call == Call::MB_Handle2VirAddr ? status == 0 : status != 0;
        timeline()->call(
            {info(call).name, start.number, start.traced.entered_ns, start.traced.returned_ns, status, failed}, args);
    }
    if (start.trace) start.trace->write(start.traced, args, records, status);
}

int32_t status_of_exception(Call call) noexcept {
    const char *reason = "an unknown failure";
    try {
        // Rethrows the exception the caller is handling, to sort it by type; with none in flight
        // this would end the program.
        throw;
    } catch (const OutOfMemory &e) {
        platform_log(2, info(call).name, "%s", e.what());
        return status(info(call).module, ERR_CODE_NOMEM);
    } catch (const std::bad_alloc &e) {
        platform_log(2, info(call).name, "failed: out of memory (%s)", e.what());
        return status(info(call).module, ERR_CODE_NOMEM);
    } catch (const std::exception &e) {
        // The pointer stays usable after this handler, because the caller's handler still holds
        // the same exception object.
        reason = e.what();
    } catch (...) {
    }
    platform_log(2, info(call).name, "failed: out of resources (%s)", reason);
    return status(info(call).module, ERR_CODE_NOMEM);
}

// Parses the whole table before touching the rules in force, so a table with an error changes
// nothing.
bool Runtime::set_faults(std::string_view table, std::string *error) {
    FaultTableParse parsed = parse_fault_table(table);
    if (!parsed.error.empty()) {
        if (error) *error = parsed.error;
        return false;
    }
    faults_.replace(std::move(parsed.rules));
    return true;
}

// A null path turns tracing off. The new trace is opened before the lock is taken, and a failed
// open leaves the current one in place.
bool Runtime::set_trace(const char *path, std::string *error) {
    std::shared_ptr<CallTrace> trace;
    if (path && !(trace = CallTrace::open(path, trace_records_, run_start_ns_, error))) return false;
    std::lock_guard lock(trace_mutex_);
    trace_ = std::move(trace);
    return true;
}

}  // namespace kestrum
