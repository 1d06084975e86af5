// The run as a timeline (KESTRUM_TIMELINE=PATH): a Chrome trace-event file, the JSON array form that
// Perfetto's UI and chrome://tracing open. One track per thread; a slice per platform call and per
// block's work on a frame; an instant per dropped frame; a counter per queue's depth; the live
// source's opening, reconnect attempts and return; and each frame's journey, from its capture to the
// Release of what was made of it, as one flow.
//
// Written as the run goes, one whole line per event, so that a run killed at any moment leaves a file
// that loads up to its last event (the format allows the array's closing bracket to be missing). A
// run that ends in order (its process exits), or whose timeline reaches its bound
// (KESTRUM_TIMELINE_MAX_MB), closes the array: the file is then strict JSON, and nothing follows the
// bracket. Off, every site costs one test of a pointer.
//
// A thread that called the platform has the same number on the timeline (its track's tid) as in the
// call trace: 1 for the first, then 2, ...; the platform's own threads, which make no calls, are
// numbered from kFirstBlockTrack on.
#pragma once

#include "output_file.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrum {

// Where a slice stands in its frame's journey.
enum class JourneyStep {
    First,  // the capture: the flow starts
    Next,   // a block's work, or the Get that hands the result to the program
    Last,   // the Release: the flow ends
};

// What a slice says about its frame.
struct JourneyMark {
    uint64_t journey = 0;  // 0: not a frame's
    int64_t seq = -1;      // -1: none
    uint32_t width = 0;
    uint32_t height = 0;
};

// The first track number of the platform's own threads: far above any number the call trace gives a
// thread of the program.
constexpr int kFirstBlockTrack = 1000001;

// What the timeline shows of one platform call.
struct CallSlice {
    const char *name;  // "QM_MPI_VENC_GetStream"
    uint64_t number;   // its number in the call trace
    int64_t start_ns;
    int64_t end_ns;
    int32_t status;
    bool failed;  // drawn in a colour of its own
};

class Timeline {
public:
    // The timeline writing to `path` (an output, output_file.h, emptied), closed once it would hold more
    // than `max_bytes`; `run_start_ns` is the run's start, which the call trace counts its times from.
    // Null, with `error` set to the reason, when it cannot be opened.
    static std::unique_ptr<Timeline> open(const std::string &path, uint64_t max_bytes, int64_t run_start_ns,
                                          std::string *error);

    // A complete event of category "call" for a platform call on this thread, with its number,
    // arguments and status; and, when the call handed out or took back a frame's result (note_call
    // below), a slice within it, from that moment to the call's return, as a step of that frame's
    // journey (a Get may have waited long before the frame was there).
    void call(const CallSlice &slice, std::initializer_list<int64_t> args) noexcept;
    // A block's work on one frame, from `start_ns` to now, on this thread, as a step of its journey.
    void frame_work(const char *name, int64_t start_ns, const JourneyMark &mark, JourneyStep step) noexcept;
    // A frame dropped by `block` ("VPSS group 0") now, on this thread, for `reason` ("queue full").
    void drop(std::string_view block, const char *reason, int64_t seq) noexcept;
    // The depth of the queue in front of `block`, now.
    void depth(std::string_view block, size_t depth) noexcept;
    // The live source `source` (as messages show it), opened from `start_ns` to now on this thread:
    // the first opening (`attempt` 0) or a reconnect attempt; `failure` is why it failed, empty when
    // it opened.
    void source_opened(std::string_view source, uint64_t attempt, int64_t start_ns, std::string_view failure) noexcept;
    // Names this thread's track: a thread of a block, named by its block ("VENC channel" 0, or
    // "VO display" alone for a number below 0).
    void name_thread(const char *owner, int32_t number = -1) noexcept;
    // A program's thread that logs through the platform is named by the function it logs from, once.
    void name_logging_thread(const char *function);
    // Ends the timeline: the array is closed after a last event that says why ("the program
    // exited"), and every later event is left out. Said once; later calls do nothing.
    void close(const char *reason) noexcept;

    // The platform call running on this thread hands out (Get) or takes back (Release), now, the
    // result of the frame `mark`: a step of that frame's journey.
    static void note_call(const JourneyMark &mark, JourneyStep step);
    // This thread's number in the call trace, given at its first platform call: its track's too.
    static void note_trace_thread(int number);

    static int64_t now_ns();

private:
    Timeline(std::unique_ptr<OutputFile> file, uint64_t max_bytes);
    // Writes `text`, whole lines ending in ",\n", after this thread's name when it has none yet, as
    // one record. A failing write ends the timeline, told once by the output.
    void write_lines(const char *text, size_t size) noexcept;
    // Writes the last event and the closing bracket, and lets the file go.
    void close_locked(const char *reason) noexcept;
    bool ended() const noexcept { return ended_.load(std::memory_order_relaxed); }

    std::mutex mutex_;                  // guards the file and the count of its bytes
    std::unique_ptr<OutputFile> file_;  // null once ended
    uint64_t written_ = 0;              // bytes in the file
    const uint64_t max_bytes_;
    std::atomic<bool> ended_{false};
    const std::string path_;  // as messages show it
    const int pid_;
};

namespace detail {
extern std::atomic<Timeline *> g_timeline;
}

// The run's timeline, or null when none was asked for: set once, as the platform's first call
// begins, and kept until the process ends (a block's thread may still write as the process exits).
inline Timeline *timeline() {
    return detail::g_timeline.load(std::memory_order_acquire);
}
// Makes `timeline` the run's, closed as the process exits in order.
void start_timeline(std::unique_ptr<Timeline> timeline);

// A block's name as the timeline shows it, made without allocating: "VPSS group" 0 -> "VPSS group 0".
class BlockName {
public:
    BlockName(const char *owner, int32_t number);
    operator std::string_view() const { return text_; }

private:
    char text_[48];
};

// The time a slice starts at: now when the timeline is on, else 0 (and no clock read).
inline int64_t slice_start() {
    return timeline() ? Timeline::now_ns() : 0;
}

}  // namespace kestrum
