// What went through one channel of a block: frames in, out and dropped, the rate they went out at,
// and, for a block that hands out what it made of a frame, the delay from the frame's capture; the
// drops and delays of the pipeline's first second (codecs opening, queues filling) apart from those
// after it. The platform logs one line of these per channel at exit, so that a user sees whether the
// pipeline kept up, and whether only while it started.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kestrum {

class FlowCounters {
public:
    void count_in() {
        std::lock_guard lock(mutex_);
        ++in_;
    }

    // One frame (or what was made of it) handed on now; `captured_us` is its capture time
    // (microseconds of CLOCK_MONOTONIC).
    void count_out(int64_t captured_us) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now_us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
        std::lock_guard lock(mutex_);
        if (out_ == 0) first_out_us_ = now_us;
        last_out_us_ = now_us;
        ++out_;
        const int64_t delay = now_us - captured_us;
        (started_ ? after_start_ : while_starting_).add(delay);
    }

    // The pipeline's first second is over: drops from now on count apart. `dropped` is what the
    // block's queues counted so far for its live channel, as line() takes it.
    void mark_started(uint64_t dropped) {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        dropped_while_starting_ = dropped + dropped_before_;
    }

    // Frames a block's queues dropped while a channel existed that has gone since (`out_of_memory` of
    // them for want of memory).
    void add_dropped(uint64_t n, uint64_t out_of_memory = 0) {
        std::lock_guard lock(mutex_);
        dropped_before_ += n;
        out_of_memory_before_ += out_of_memory;
    }

    bool used() const {
        std::lock_guard lock(mutex_);
        return in_ != 0 || out_ != 0;
    }

    // e.g. "VENC channel 0: frames in 300, out 298, dropped 2, 29.9/s out, capture to output 12.5 ms
    // mean, 40.1 ms worst; first second: dropped 2, 31.0 ms mean, 40.1 ms worst; after it: dropped 0,
    // 9.4 ms mean, 15.2 ms worst"; `dropped` is what the block's queues counted for its live channel.
    // Drops for want of memory (`out_of_memory`, among `dropped`) are told apart where there were any:
    // "dropped 12 (10 out of memory)". A run that ended within its first second has no parts.
    std::string line(const std::string &name, uint64_t dropped, bool with_delay, uint64_t out_of_memory = 0) const {
        std::lock_guard lock(mutex_);
        const uint64_t all_dropped = dropped + dropped_before_;
        std::string text = name + ": frames in " + std::to_string(in_) + ", out " + std::to_string(out_) +
                           ", dropped " + std::to_string(all_dropped);
        if (out_of_memory + out_of_memory_before_ > 0) {
            text += " (" + std::to_string(out_of_memory + out_of_memory_before_) + " out of memory)";
        }
        text += ", " + rate_text();
        if (with_delay) text += while_starting_.combined(after_start_).text(", capture to output ");
        if (started_) {
            // A channel made anew counts its queues' drops from 0 again: never fewer than none after.
            const uint64_t after = all_dropped > dropped_while_starting_ ? all_dropped - dropped_while_starting_ : 0;
            text += "; first second: dropped " + std::to_string(all_dropped - after);
            if (with_delay) text += while_starting_.text(", ");
            text += "; after it: dropped " + std::to_string(after);
            if (with_delay) text += after_start_.text(", ");
        }
        return text;
    }

private:
    // The delays from capture to output of a part of the run.
    struct Delays {
        uint64_t count = 0;
        int64_t sum_us = 0;
        int64_t worst_us = 0;

        void add(int64_t delay_us) {
            ++count;
            sum_us += delay_us;
            worst_us = std::max(worst_us, delay_us);
        }
        Delays combined(const Delays &other) const {
            return {count + other.count, sum_us + other.sum_us, std::max(worst_us, other.worst_us)};
        }
        // "PREFIX12.5 ms mean, 40.1 ms worst"; nothing without a frame out.
        std::string text(const char *prefix) const {
            if (count == 0) return {};
            return prefix + milliseconds(sum_us / static_cast<int64_t>(count)) + " mean, " + milliseconds(worst_us) +
                   " worst";
        }
    };

    // Frames out per second between the first and the last; a single frame has no rate.
    std::string rate_text() const {
        if (out_ < 2 || last_out_us_ <= first_out_us_) return "no rate";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f/s out",
                      static_cast<double>(out_ - 1) * 1e6 / static_cast<double>(last_out_us_ - first_out_us_));
        return text;
    }

    static std::string milliseconds(int64_t us) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
        return text;
    }

    mutable std::mutex mutex_;
    uint64_t in_ = 0;
    uint64_t out_ = 0;
    uint64_t dropped_before_ = 0;
    uint64_t out_of_memory_before_ = 0;
    int64_t first_out_us_ = 0;
    int64_t last_out_us_ = 0;
    bool started_ = false;  // the pipeline's first second is over
    uint64_t dropped_while_starting_ = 0;
    Delays while_starting_;
    Delays after_start_;
};

}  // namespace kestrum
