// The run as a timeline (KESTRUM_TIMELINE=PATH): a Chrome trace-event file, the JSON array form that
// Perfetto's UI and chrome://tracing open. One track per thread; a slice per platform call and per
// block's work on a frame; an instant per dropped frame; a counter per queue's depth; and each
// frame's journey, from its capture to the Release of what was made of it, as one flow.
//
// Written as the run goes, one whole line per event, so that a run killed at any moment leaves a file
// that loads up to its last event (the format allows the array's closing bracket to be missing). Off,
// every site costs one test of a pointer.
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

class Timeline {
public:
    // The timeline writing to `path` (an output, output_file.h, emptied); null, with `error` set to the
    // reason, when it cannot be opened.
    static std::unique_ptr<Timeline> open(const std::string &path, std::string *error);

    // A complete event of category "call" for the platform call `name` on this thread, with its
    // arguments and status; and, when the call handed out or took back a frame's result (note_call
    // below), a slice within it, from that moment to the call's return, as a step of that frame's
    // journey (a Get may have waited long before the frame was there).
    void call(const char *name, int64_t start_ns, int64_t end_ns, std::initializer_list<int64_t> args,
              int32_t status) noexcept;
    // A block's work on one frame, from `start_ns` to now, on this thread, as a step of its journey.
    void frame_work(const char *name, int64_t start_ns, const JourneyMark &mark, JourneyStep step) noexcept;
    // A frame dropped by `block` ("VPSS group 0") now, on this thread, for `reason` ("queue full").
    void drop(std::string_view block, const char *reason, int64_t seq) noexcept;
    // The depth of the queue in front of `block`, now.
    void depth(std::string_view block, size_t depth) noexcept;
    // Names this thread's track: a thread of a block, named by its block ("VENC channel" 0, or
    // "VO display" alone for a number below 0).
    void name_thread(const char *owner, int32_t number = -1) noexcept;
    // A program's thread that logs through the platform is named by the function it logs from, once.
    void name_logging_thread(const char *function);

    // The platform call running on this thread hands out (Get) or takes back (Release), now, the
    // result of the frame `mark`: a step of that frame's journey.
    static void note_call(const JourneyMark &mark, JourneyStep step);

    static int64_t now_ns();

private:
    explicit Timeline(std::unique_ptr<OutputFile> file);
    // Writes `text`, whole lines ending in ",\n", after this thread's name when it has none yet, as
    // one record. A failing write ends the timeline, told once by the output.
    void write_lines(const char *text, size_t size) noexcept;
    bool ended() const noexcept { return file_->ended(); }

    const std::unique_ptr<OutputFile> file_;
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
