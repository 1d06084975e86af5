#include "timeline.h"

#include "report.h"
#include "shown.h"
#include "status.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace kestrum {

namespace detail {
std::atomic<Timeline *> g_timeline{nullptr};
}

namespace {

// What the timeline knows of the thread it writes from.
struct ThreadTrack {
    int tid = 0;                // its track: its number in the call trace, or one of a block's thread
    bool announced = false;     // its thread_name event went out
    bool final_name = false;    // named by its block or by its log lines: never renamed
    char logged_name[80] = {};  // the name its log lines gave it before its first event, as JSON text
    bool call_noted = false;    // the running call handed out or took back a frame's result
    JourneyMark call_mark;
    JourneyStep call_step = JourneyStep::Next;
    int64_t call_noted_ns = 0;  // when it did
};

thread_local ThreadTrack t_track;
std::atomic<int> g_next_block_track{kFirstBlockTrack};

// The track of this thread: its number in the call trace once it made a call; a thread that makes no
// call (a block's) gets the next number of the blocks' own.
int this_tid() {
    if (t_track.tid == 0) t_track.tid = g_next_block_track.fetch_add(1, std::memory_order_relaxed);
    return t_track.tid;
}

bool is_main_thread(int pid) {
    return syscall(SYS_gettid) == pid;
}

// The room a closing event and the bracket after it take at most, kept free under the bound.
constexpr size_t kClosingRoom = 512;

// Lines of events built without allocating, in room for the longest that is written at once (a call
// and its journey step, every value of bounded length).
class Lines {
public:
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + size_, sizeof text_ - size_, format, args);
        va_end(args);
        if (n > 0 && static_cast<size_t>(n) < sizeof text_ - size_) size_ += static_cast<size_t>(n);
        text_[size_] = '\0';
    }
    const char *data() const { return text_; }
    size_t size() const { return size_; }

private:
    char text_[2048] = {};
    size_t size_ = 0;
};

// Microseconds with their three decimals: the format's unit, to the nanosecond.
struct Micros {
    long long whole;
    int fraction;
};

Micros micros(int64_t ns) {
    return {static_cast<long long>(ns / 1000), static_cast<int>(ns % 1000)};
}

// `text` as the inside of a JSON string: values from outside shown as every message shows them
// (credentials hidden, controls escaped), then quotes and backslashes escaped; at most 200 bytes.
std::string json_text(std::string_view text) {
    std::string out;
    for (char c : shown(text.substr(0, 200), Shape::Text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The name of a thread at its first event, as JSON text: "main" for the program's main thread; for
// another, the name its log lines gave it, or else the name the program gave it (a worker takes its
// banner's), or else "thread N", N its number in the call trace, until it logs under a name.
void first_thread_name(int pid, char (&out)[80]) noexcept {
    if (is_main_thread(pid)) {
        std::snprintf(out, sizeof out, "main");
        t_track.final_name = true;
        return;
    }
    if (t_track.logged_name[0] != '\0') {
        std::snprintf(out, sizeof out, "%s", t_track.logged_name);
        return;
    }
    char given[16] = {};
    if (pthread_getname_np(pthread_self(), given, sizeof given) == 0 && given[0] != '\0' &&
        std::strncmp(given, program_invocation_short_name, sizeof given - 1) != 0) {
        try {
            std::snprintf(out, sizeof out, "%s", json_text(given).c_str());
            t_track.final_name = true;
            return;
        } catch (...) {
            // No memory to show the name: the number stands in for it.
        }
    }
    std::snprintf(out, sizeof out, "thread %d", this_tid());
}

const char *step_phase(JourneyStep step) {
    switch (step) {
        case JourneyStep::First:
            return "\"ph\":\"s\"";
        case JourneyStep::Next:
            return "\"ph\":\"t\"";
        case JourneyStep::Last:
            return "\"ph\":\"f\",\"bp\":\"e\"";
    }
    return "\"ph\":\"t\"";
}

// A frame's slice, category "frame", and the step of its journey bound to it (same start, same thread).
void add_frame_slice(Lines &lines, int pid, int tid, const char *name, int64_t start_ns, int64_t end_ns,
                     const JourneyMark &mark, JourneyStep step) {
    const Micros ts = micros(start_ns);
    const Micros dur = micros(end_ns > start_ns ? end_ns - start_ns : 0);
    const auto journey = static_cast<unsigned long long>(mark.journey);
    lines.add(
        "{\"ph\":\"X\",\"cat\":\"frame\",\"name\":\"%s\",\"ts\":%lld.%03d,\"dur\":%lld.%03d,\"pid\":%d,\"tid\":%d,"
        "\"args\":{\"seq\":%lld,\"width\":%u,\"height\":%u,\"journey\":%llu}},\n",
        name, ts.whole, ts.fraction, dur.whole, dur.fraction, pid, tid, static_cast<long long>(mark.seq), mark.width,
        mark.height, journey);
    lines.add("{%s,\"cat\":\"frame\",\"name\":\"journey\",\"id\":%llu,\"ts\":%lld.%03d,\"pid\":%d,\"tid\":%d},\n",
              step_phase(step), journey, ts.whole, ts.fraction, pid, tid);
}

}  // namespace

BlockName::BlockName(const char *owner, int32_t number) {
    std::snprintf(text_, sizeof text_, "%s %d", owner, static_cast<int>(number));
}

Timeline::Timeline(std::unique_ptr<OutputFile> file, uint64_t max_bytes)
    : file_(std::move(file)), max_bytes_(max_bytes), path_(file_->shown_path()), pid_(getpid()) {}

std::unique_ptr<Timeline> Timeline::open(const std::string &path, uint64_t max_bytes, int64_t run_start_ns,
                                         std::string *error) {
    OutputRefusal refusal;
    std::unique_ptr<OutputFile> file =
        OutputFile::open("KESTRUM_TIMELINE", path, OutputStart::Empty, "event", &refusal);
    if (!file) {
        *error = refusal.kind == OutputRefusal::Failed ? "cannot open it: " + refusal.reason : refusal.reason;
        return nullptr;
    }
    std::unique_ptr<Timeline> timeline(new Timeline(std::move(file), max_bytes));
    // The process's name, and the run's start, which the call trace counts its times from (an
    // argument viewers pass over).
    const Micros start = micros(run_start_ns);
    char start_text[48];
    std::snprintf(start_text, sizeof start_text, "%lld.%03d", start.whole, start.fraction);
    const std::string process = "[\n{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + std::to_string(timeline->pid_) +
                                ",\"tid\":" + std::to_string(timeline->pid_) + ",\"args\":{\"name\":\"" +
                                json_text(program_invocation_short_name) + "\",\"run_start_ts\":" + start_text +
                                "}},\n";
    if (!timeline->file_->write(process)) {
        *error = "its first event cannot be written";
        return nullptr;
    }
    timeline->written_ = process.size();
    return timeline;
}

namespace {

void close_timeline_at_exit() {
    if (Timeline *timeline = kestrum::timeline()) timeline->close("the program exited");
}

}  // namespace

void start_timeline(std::unique_ptr<Timeline> timeline) {
    // Kept to the end of the process: the threads of blocks that a program never stopped still write.
    detail::g_timeline.store(timeline.release(), std::memory_order_release);
    std::atexit(close_timeline_at_exit);
}

int64_t Timeline::now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Timeline::note_call(const JourneyMark &mark, JourneyStep step) {
    if (!timeline()) return;
    t_track.call_noted = true;
    t_track.call_mark = mark;
    t_track.call_step = step;
    t_track.call_noted_ns = now_ns();
}

void Timeline::note_trace_thread(int number) {
    // A thread that wrote before its first call keeps the track it had.
    if (t_track.tid == 0) t_track.tid = number;
}

void Timeline::call(const CallSlice &slice, std::initializer_list<int64_t> args) noexcept {
    const bool noted = std::exchange(t_track.call_noted, false);
    if (ended()) return;
    const int tid = this_tid();
    const Micros ts = micros(slice.start_ns);
    const Micros dur = micros(slice.end_ns - slice.start_ns);
    Lines lines;
    // A failed call in a colour of its own: "terrible" is one of the names viewers know (a red).
    lines.add(
        "{\"ph\":\"X\",\"cat\":\"call\",\"name\":\"%s\",\"ts\":%lld.%03d,\"dur\":%lld.%03d,\"pid\":%d,\"tid\":%d,%s"
        "\"args\":{\"n\":%" PRIu64 ",\"args\":[",
        slice.name, ts.whole, ts.fraction, dur.whole, dur.fraction, pid_, tid,
        slice.failed ? "\"cname\":\"terrible\"," : "", slice.number);
    bool first = true;
    for (int64_t a : args) {
        lines.add(first ? "%lld" : ",%lld", static_cast<long long>(a));
        first = false;
    }
    lines.add("],\"status\":%d", static_cast<int>(slice.status));
    if (const char *code = status_code_name(slice.status)) lines.add(",\"status_name\":\"%s\"", code);
    lines.add("}},\n");
    if (noted) {
        add_frame_slice(lines, pid_, tid, slice.name, t_track.call_noted_ns, slice.end_ns, t_track.call_mark,
                        t_track.call_step);
    }
    write_lines(lines.data(), lines.size());
}

void Timeline::frame_work(const char *name, int64_t start_ns, const JourneyMark &mark, JourneyStep step) noexcept {
    if (ended()) return;
    Lines lines;
    add_frame_slice(lines, pid_, this_tid(), name, start_ns, now_ns(), mark, step);
    write_lines(lines.data(), lines.size());
}

void Timeline::drop(std::string_view block, const char *reason, int64_t seq) noexcept {
    if (ended()) return;
    const Micros ts = micros(now_ns());
    Lines lines;
    lines.add(
        "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"drop\",\"name\":\"drop\",\"ts\":%lld.%03d,\"pid\":%d,\"tid\":%d,"
        "\"args\":{\"reason\":\"%s\",",
        ts.whole, ts.fraction, pid_, this_tid(), reason);
    if (seq >= 0) lines.add("\"seq\":%lld,", static_cast<long long>(seq));
    lines.add("\"block\":\"%.*s\"}},\n", static_cast<int>(block.size()), block.data());
    write_lines(lines.data(), lines.size());
}

void Timeline::depth(std::string_view block, size_t depth) noexcept {
    if (ended()) return;
    const Micros ts = micros(now_ns());
    Lines lines;
    lines.add(
        "{\"ph\":\"C\",\"name\":\"queue %.*s\",\"ts\":%lld.%03d,\"pid\":%d,\"tid\":%d,\"args\":{\"depth\":%zu}},\n",
        static_cast<int>(block.size()), block.data(), ts.whole, ts.fraction, pid_, this_tid(), depth);
    write_lines(lines.data(), lines.size());
}

void Timeline::source_opened(std::string_view source, uint64_t attempt, int64_t start_ns,
                             std::string_view failure) noexcept {
    if (ended_.load(std::memory_order_relaxed)) return;
    const int64_t end_ns = now_ns();
    const Micros ts = micros(start_ns);
    const Micros dur = micros(end_ns > start_ns ? end_ns - start_ns : 0);
    const Micros back = micros(end_ns);
    const int tid = this_tid();
    try {
        const std::string shown = json_text(source);
        Lines lines;
        lines.add(
            "{\"ph\":\"X\",\"cat\":\"source\",\"name\":\"%s\",\"ts\":%lld.%03d,\"dur\":%lld.%03d,\"pid\":%d,"
            "\"tid\":%d,%s\"args\":{\"source\":\"%s\",\"attempt\":%" PRIu64 ",\"result\":\"",
            attempt == 0 ? "source open" : "reconnect attempt", ts.whole, ts.fraction, dur.whole, dur.fraction, pid_,
            tid, failure.empty() ? "" : "\"cname\":\"terrible\",", shown.c_str(), attempt);
        if (failure.empty()) {
            lines.add("opened\"}},\n");
        } else {
            lines.add("failed: %s\"}},\n", json_text(failure).c_str());
        }
        // The moment a lost source is back: an instant of its own.
        if (attempt > 0 && failure.empty()) {
            lines.add(
                "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"source\",\"name\":\"source back\",\"ts\":%lld.%03d,\"pid\":%d,"
                "\"tid\":%d,\"args\":{\"source\":\"%s\",\"attempt\":%" PRIu64 "}},\n",
                back.whole, back.fraction, pid_, tid, shown.c_str(), attempt);
        }
        write_lines(lines.data(), lines.size());
    } catch (...) {
        // No memory to show the source: the timeline misses the event; the source goes on.
    }
}

void Timeline::name_thread(const char *owner, int32_t number) noexcept {
    t_track.final_name = true;
    t_track.announced = true;
    if (ended()) return;
    Lines line;
    line.add("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"%s", pid_, this_tid(),
             owner);
    if (number >= 0) line.add(" %d", static_cast<int>(number));
    line.add("\"}},\n");
    write_lines(line.data(), line.size());
}

void Timeline::name_logging_thread(const char *function) {
    if (t_track.final_name || function == nullptr) return;
    // The main thread keeps its name; any other is named by the function of its first log line.
    if (is_main_thread(pid_)) {
        t_track.final_name = true;
        return;
    }
    if (!t_track.announced) {
        // Its first event names it: by the name the program gave it, when it gave one, else by this
        // one. Its track is not known before its first call.
        char shown[80];
        first_thread_name(pid_, shown);
        if (t_track.final_name) return;
        t_track.final_name = true;
        try {
            std::snprintf(t_track.logged_name, sizeof t_track.logged_name, "%s", json_text(function).c_str());
        } catch (...) {
            // No memory for the name: the thread is named by its number; the log line goes on.
        }
        return;
    }
    t_track.final_name = true;
    try {
        const std::string line = "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(pid_) +
                                 ",\"tid\":" + std::to_string(this_tid()) + ",\"args\":{\"name\":\"" +
                                 json_text(function) + "\"}},\n";
        write_lines(line.data(), line.size());
    } catch (...) {
        // No memory for the name: the thread keeps the one it has; the log line goes on.
    }
}

void Timeline::write_lines(const char *text, size_t size) noexcept {
    char name[160];
    size_t name_size = 0;
    if (!t_track.announced) {
        char shown[80];
        first_thread_name(pid_, shown);
        const int n = std::snprintf(name, sizeof name,
                                    "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":%d,\"tid\":%d,"
                                    "\"args\":{\"name\":\"%s\"}},\n",
                                    pid_, this_tid(), shown);
        name_size = n > 0 && static_cast<size_t>(n) < sizeof name ? static_cast<size_t>(n) : 0;
        t_track.announced = true;
    }
    std::lock_guard lock(mutex_);
    if (!file_) return;
    if (written_ + name_size + size + kClosingRoom > max_bytes_) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "KESTRUM_TIMELINE_MAX_MB=%" PRIu64 " reached", max_bytes_ >> 20);
        close_locked(reason);
        report_on_stderr("KESTRUM_TIMELINE \"%s\": it reached its bound of %" PRIu64
                         " MB (KESTRUM_TIMELINE_MAX_MB) and is closed there; the run goes on",
                         path_.c_str(), max_bytes_ >> 20);
        return;
    }
    if (file_->write({std::string_view(name, name_size), std::string_view(text, size)})) {
        written_ += name_size + size;
        return;
    }
    // The output told why, once.
    ended_.store(true, std::memory_order_relaxed);
    file_.reset();
}

void Timeline::close(const char *reason) noexcept {
    std::lock_guard lock(mutex_);
    close_locked(reason);
}

void Timeline::close_locked(const char *reason) noexcept {
    ended_.store(true, std::memory_order_relaxed);
    if (!file_) return;
    // The last element takes no comma after it: a global instant that says where and why the
    // timeline ends, then the bracket.
    const Micros ts = micros(now_ns());
    char text[kClosingRoom];
    const int n = std::snprintf(text, sizeof text,
                                "{\"ph\":\"i\",\"s\":\"g\",\"cat\":\"timeline\",\"name\":\"timeline end\","
                                "\"ts\":%lld.%03d,\"pid\":%d,\"tid\":%d,\"args\":{\"reason\":\"%s\"}}\n]\n",
                                ts.whole, ts.fraction, pid_, this_tid(), reason);
    if (n > 0 && static_cast<size_t>(n) < sizeof text && file_->write(std::string_view(text, static_cast<size_t>(n))))
        written_ += static_cast<size_t>(n);
    file_.reset();
}

}  // namespace kestrum
